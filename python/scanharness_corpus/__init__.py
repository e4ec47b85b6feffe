"""scanharness-corpus: runs the harness over a tree of samples and finds
every crash and hang, grouped by where it happens."""
