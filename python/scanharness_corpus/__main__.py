"""python3 -m scanharness_corpus: the corpus runner."""
from scanharness_corpus.cli import entry

entry()
