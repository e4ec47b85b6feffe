//! An engine on Rust's standard library, built by rustc alone as a cdylib
//! (no crates from outside). The same source is built twice: with panics
//! that unwind, and with panic=abort.
//!
//! A scan answers "OK" for a file without a command. A file whose content
//! starts with "TE:" holds a command on its first line:
//!
//!   TE:THREAD-OVERFLOW  a thread of the engine's own (std::thread) recurses
//!                       without end
//!   TE:PANIC            a panic that nothing catches: the panic=abort build
//!                       aborts the process (in the unwinding build the panic
//!                       would unwind out of the engine call, which this
//!                       Rust leaves undefined: for the panic=abort build)
//!   TE:CATCH            a panic caught with catch_unwind: "caught: <message>"
//!
//! Rust's standard library installs its stack-overflow handler (the one that
//! prints "has overflowed its stack" and aborts) only when a Rust program
//! starts, never in a cdylib: an overflow here reaches the harness as a
//! plain fault.
use std::ffi::{CStr, CString, OsStr};
use std::os::raw::{c_char, c_int};
use std::os::unix::ffi::OsStrExt;
use std::path::Path;
use std::sync::Mutex;

static VERDICT: Mutex<Option<CString>> = Mutex::new(None);

/// Keeps `text` as a C string until the next call.
fn answer(text: &str) -> *const c_char {
    let mut held = VERDICT.lock().unwrap_or_else(|poisoned| poisoned.into_inner());
    *held = Some(CString::new(text).unwrap_or_default());
    held.as_ref().map_or(std::ptr::null(), |s| s.as_ptr())
}

#[inline(never)]
#[allow(unconditional_recursion)]
fn recurse(depth: u64, trail: &mut [u8; 512]) -> u64 {
    trail[(depth % 512) as usize] = depth as u8;
    let mut next = [0u8; 512];
    next[0] = trail[0];
    // A volatile read keeps the frame and the call from being folded away.
    recurse(depth + 1, &mut next) + u64::from(unsafe { std::ptr::read_volatile(&next[1]) })
}

fn panic_message(payload: &(dyn std::any::Any + Send)) -> String {
    if let Some(text) = payload.downcast_ref::<&str>() {
        (*text).to_string()
    } else if let Some(text) = payload.downcast_ref::<String>() {
        text.clone()
    } else {
        "a panic".to_string()
    }
}

fn scan(name: &Path) -> String {
    let content = match std::fs::read(name) {
        Ok(bytes) => bytes,
        Err(_) => return "unreadable".to_string(),
    };
    let text = String::from_utf8_lossy(&content);
    let command = match text.strip_prefix("TE:") {
        Some(rest) => rest.lines().next().unwrap_or(""),
        None => return "OK".to_string(),
    };
    match command {
        "THREAD-OVERFLOW" => {
            let worker = std::thread::spawn(|| recurse(0, &mut [0u8; 512]));
            let _ = worker.join();
            "thread ended".to_string()
        }
        "PANIC" => panic!("the Rust engine panics on {}", name.display()),
        "CATCH" => {
            // The default hook would print the message on standard error.
            let hook = std::panic::take_hook();
            std::panic::set_hook(Box::new(|_| {}));
            let caught = std::panic::catch_unwind(|| {
                let empty: Vec<u32> = Vec::new();
                let index = 3;
                empty[unsafe { std::ptr::read_volatile(&index) }]
            });
            std::panic::set_hook(hook);
            match caught {
                Ok(_) => "no panic".to_string(),
                Err(payload) => format!("caught: {}", panic_message(payload.as_ref())),
            }
        }
        _ => "unknown command".to_string(),
    }
}

#[no_mangle]
pub extern "C" fn TAVIKOR_Version() -> *const c_char {
    let build = if cfg!(panic = "abort") { "panic=abort" } else { "panic=unwind" };
    answer(&format!("Rust engine 1.0 ({})", build))
}

#[no_mangle]
pub extern "C" fn ScanSingleFile(name: *const c_char, mode: c_int) -> *const c_char {
    if mode != 1 || name.is_null() {
        return answer("bad mode");
    }
    // The harness's names are the file system's bytes, UTF-8 or not.
    let bytes = unsafe { CStr::from_ptr(name) }.to_bytes();
    let verdict = scan(Path::new(OsStr::from_bytes(bytes)));
    answer(&verdict)
}
