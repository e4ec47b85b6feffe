"""python3 -m scanharness_symbolize: the report reader."""
import sys

from scanharness_symbolize.reader import main

sys.exit(main())
