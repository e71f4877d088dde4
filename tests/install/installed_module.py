# Imports the installed cellpost module, as a user's script would, and
# audits a file with it: prints the folder the module came from, then the
# result's status, findings and sequence position. Stops when the installed
# metadata do not name the module's version and licence, or the package
# lacks the files that give type checkers its types.
# Usage: python3 installed_module.py FILE
import importlib.metadata
import os
import sys

import cellpost

metadata = importlib.metadata.metadata("cellpost")
if metadata["Version"] != cellpost.__version__ or metadata["License"] != "MIT":
    sys.exit("the installed metadata say version %s, licence %s" % (metadata["Version"], metadata["License"]))

package = os.path.dirname(os.path.abspath(cellpost.__file__))
# Type checkers find the package's types through these two files.
for typed in ("py.typed", "_core.pyi"):
    if not os.path.isfile(os.path.join(package, typed)):
        sys.exit("the installed package has no %s" % typed)

print(package)
result = cellpost.audit(sys.argv[1])
print(result.status, result.result, result.sequence_position)
