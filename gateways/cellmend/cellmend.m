%CELLMEND Repair a battery-cell measurement file in place.
%
%   RESULT = CELLMEND(DATA_PATH, LOG_PATH) gives every data line whose
%   command type or parameters changed while its command number stayed the
%   same the type and parameters of that command's first data line, and
%   replaces the file with the repaired copy. Every other byte is kept.
%   Exactly one output must be requested.
%
%   DATA_PATH  path of the measurement file, at most 259 bytes in UTF-8:
%              259 ASCII characters, fewer where a character outside ASCII
%              takes two to four bytes.
%   LOG_PATH   path of the log file, at most 259 bytes in UTF-8 as
%              DATA_PATH. It is created, or emptied when it exists.
%
%   RESULT     0 when the file was replaced by its repaired copy, and when
%              nothing needed repair: a clean file is left untouched, not
%              rewritten and with its modification time. -1 on any
%              failure; the file is then left as it was and the log file
%              says why.
%
%   The mend runs on MATLAB's thread; with the environment variable
%   CELLPOST_THREADS set to 2 or more (setenv('CELLPOST_THREADS', '2')) its
%   copy runs on a thread of its own beside its scan. The mended file and
%   the log are the same either way.
%
%   Wrong arguments print a message beginning ": Error: " in the command
%   window and return -1. A log file that cannot be created returns -1
%   without a message, and the measurement file is not touched.
%
%   Example:
%       result = cellmend('cell_07.csv', 'mend.log');
%
%   See also CELLAUDIT, CELLSPLIT.
