"""scanharness-symbolize: reads a scanharness run-time error report and its
crash record, naming the module, function and source line of each address.
See scanharness-symbolize(1)."""
