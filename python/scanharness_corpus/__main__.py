"""python3 -m scanharness_corpus: the corpus runner."""
import sys

from scanharness_corpus.cli import main

sys.exit(main())
