import pathlib
import sys

# The examples (the training script) are tested as
# the user runs them: plain modules, not an installed package.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
