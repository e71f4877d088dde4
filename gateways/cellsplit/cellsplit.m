%CELLSPLIT Split a battery-cell measurement file into segment files.
%
%   RESULT = CELLSPLIT(DATA_PATH, DIAGNOSTICS_TYPE, POSITION, LOG_PATH)
%   writes the segments of the measurement file DATA_PATH, from the
%   sequence position POSITION on, as at most 27 CSV files
%   <stem>_segment_001.csv ... <stem>_segment_027.csv into the directory
%   Data_exported/<stem>_data_exported beside the file. Exactly one output
%   must be requested.
%
%   DATA_PATH         path of the measurement file, at most 259 bytes in
%                     UTF-8: 259 ASCII characters, fewer where a character
%                     outside ASCII takes two to four bytes.
%   DIAGNOSTICS_TYPE  one character: 'f' or 'F' logs every directory and
%                     segment file, 'l' or 'L' only the frame of the run and
%                     the errors; any other letter counts as 'f'.
%   POSITION          the sequence position returned by CELLAUDIT, a 1x1
%                     value; it is truncated toward zero (3.7 gives 3). NaN,
%                     infinities and values beyond the int range count as
%                     no position. A position below 1 extracts nothing.
%                     Text that holds a decimal integer ('4' or "4") is
%                     that integer; any other text is refused as a wrong
%                     argument.
%   LOG_PATH          path of the log file, at most 259 bytes in UTF-8 as
%                     DATA_PATH. It is created, or emptied when it exists.
%
%   RESULT            0 when every segment of the window was written, -1 on
%                     any failure (the log file says why).
%
%   The split of one large file can use several threads: set the
%   environment variable CELLPOST_THREADS to their number (1 to 64; 3 or
%   more split in ranges) before the call, for example
%   setenv('CELLPOST_THREADS', '8'). The segment files, the log and the
%   result are the same at every number; without it the split runs on
%   the calling thread.
%
%   Wrong arguments, and a log file that cannot be created, print a message
%   beginning ": Error: " in the command window and return -1.
%
%   Example:
%       [errors, position] = cellaudit('cell_07.csv', 'f', 'audit.log');
%       result = cellsplit('cell_07.csv', 'l', position, 'split.log');
%
%   See also CELLAUDIT, CELLMEND.
