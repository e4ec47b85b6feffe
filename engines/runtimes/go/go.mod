module scanharness/engines/runtimes/go

go 1.19
