# Imports the installed cellpost module, as a user's script would, and
# audits a file with it: prints the folder the module came from, then the
# result's status, findings and sequence position.
# Usage: python3 installed_module.py FILE
import os
import sys

import cellpost

print(os.path.dirname(os.path.abspath(cellpost.__file__)))
result = cellpost.audit(sys.argv[1])
print(result.status, result.result, result.sequence_position)
