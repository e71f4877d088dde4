%CELLAUDIT Check a battery-cell measurement file.
%
%   [ERRORS, POSITION] = CELLAUDIT(DATA_PATH, DIAGNOSTICS_TYPE, LOG_PATH)
%   checks the measurement file DATA_PATH line by line and writes its
%   findings into the check report Log_files/<stem>_errors.log beside the
%   file. Exactly two outputs must be requested.
%
%   DATA_PATH         path of the measurement file, at most 259 bytes in
%                     UTF-8: 259 ASCII characters, fewer where a character
%                     outside ASCII takes two to four bytes.
%   DIAGNOSTICS_TYPE  one character: 'f' (full) or 'l' (lite). The check is
%                     the same for every letter.
%   LOG_PATH          path of the log file, at most 259 bytes in UTF-8 as
%                     DATA_PATH. It is created, or emptied when it
%                     exists; progress and failures go there and to
%                     standard output.
%
%   ERRORS            number of findings (0 for a clean file), or -1 when
%                     the check could not be done (the log file says why).
%   POSITION          where the standard segment sequence begins among the
%                     file's segments (1-based), 0 when it was not found.
%                     Pass it to CELLSPLIT.
%
%   The check of one large file can use several threads: set the
%   environment variable CELLPOST_THREADS to their number (1 to 64) before
%   the call, for example setenv('CELLPOST_THREADS', '8'). The report and
%   the results are the same at every number; without it the check runs on
%   the calling thread.
%
%   Wrong arguments print a message beginning ": Error: " in the command
%   window and return -1 and 0. A log file that cannot be created returns
%   -1 and 0 without a message.
%
%   Example:
%       [errors, position] = cellaudit('cell_07.csv', 'f', 'audit.log');
%       if errors == 0
%           result = cellsplit('cell_07.csv', 'f', position, 'split.log');
%       end
%
%   See also CELLSPLIT, CELLMEND.
