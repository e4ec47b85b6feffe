// An engine on Go's run-time, built with -buildmode=c-shared. The two engine
// calls are C functions (exports.c) that load the masked floating-point
// defaults and call goVersion and goScan here.
//
// A scan answers "OK" for a file without a command. A file whose content
// starts with "TE:" holds a command on its first line:
//
//	TE:RECOVER    dereferences a nil pointer in Go code and recovers the
//	              run-time panic: "recovered: <the panic's text>"
//	TE:ALLOCATE   allocates and drops 256 MiB in small blocks, so that the
//	              garbage collector runs during the call: "allocated 256 MiB,
//	              collected"
//	TE:CGO-FAULT  calls C code that stores to address 16
//	TE:PANIC      a panic that nothing recovers: Go's run-time in a library
//	              prints it and aborts the process (SIGABRT)
//
// With TAVI_GO_FPU=keep in the environment the calls keep the harness's
// floating-point control (see exports.c).
package main

/*
#include <stdlib.h>
void storeToAddress16(void);
*/
import "C"

import (
	"fmt"
	"os"
	"runtime"
	"strings"
	"unsafe"
)

var verdict *C.char

// answer keeps `text` as a C string until the next call.
func answer(text string) *C.char {
	if verdict != nil {
		C.free(unsafe.Pointer(verdict))
	}
	verdict = C.CString(text)
	return verdict
}

//export goVersion
func goVersion() *C.char {
	return answer("Go engine 1.0")
}

type node struct {
	next    *node
	payload [48]byte
}

var sink *node

func allocate() string {
	var before, after runtime.MemStats
	runtime.ReadMemStats(&before)
	const total = 256 << 20
	for made := 0; made < total; made += int(unsafe.Sizeof(node{})) {
		n := &node{next: sink}
		n.payload[0] = byte(made)
		sink = n
		if made%(4<<20) == 0 {
			sink = nil
		}
	}
	sink = nil
	runtime.ReadMemStats(&after)
	if after.NumGC == before.NumGC {
		return fmt.Sprintf("allocated %d MiB, no collection", total>>20)
	}
	return fmt.Sprintf("allocated %d MiB, collected", total>>20)
}

func recoverNil() (text string) {
	defer func() {
		if r := recover(); r != nil {
			text = fmt.Sprint("recovered: ", r)
		}
	}()
	var p *node
	p.payload[0] = 1
	return "no fault"
}

//export goScan
func goScan(cname *C.char) *C.char {
	name := C.GoString(cname)
	content, err := os.ReadFile(name)
	if err != nil {
		return answer("unreadable")
	}
	text := string(content)
	if !strings.HasPrefix(text, "TE:") {
		return answer("OK")
	}
	command, _, _ := strings.Cut(text[3:], "\n")
	switch command {
	case "RECOVER":
		return answer(recoverNil())
	case "ALLOCATE":
		return answer(allocate())
	case "CGO-FAULT":
		C.storeToAddress16()
		return answer("fault went by")
	case "PANIC":
		panic("the Go engine panics on " + name)
	}
	return answer("unknown command")
}

func main() {}
