import pathlib
import sys

# The examples (gradient helper, torch recipe, training script) are tested as
# the user runs them: plain modules next to each other, not an installed package.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))
