%CELLPARAMS The cell's parameters from a battery-cell measurement file.
%
%   P = CELLPARAMS(DATA_PATH) reads the measurement file DATA_PATH and
%   returns the cell's parameters from its segments: an N-by-1 struct
%   array with one element per pulse of an R segment and per D step, in
%   file order. Its fields are the columns of `cellpost parameters`:
%   segment, kind ('R' or 'D'), pulse, first_line, last_line, current_a,
%   duration_s, sample_interval_s, uo_v (the rested voltage before the
%   step), charge_mah, ro_ohm (the resistance across the step at the
%   sample interval), pairs, r0_ohm, r1_ohm, tau1_s, r2_ohm, tau2_s,
%   rmse_v, fit_samples (the RC model fitted to the relaxation after the
%   step), flag, flag_first_line and flag_last_line.
%
%   P = CELLPARAMS(DATA_PATH, TABLE) returns another table:
%     'steps'     the table above (the default);
%     'summary'   one element per step with its charge, state of charge,
%                 OCV point (ocv_v, D steps only) and ro_ohm, as
%                 `cellpost parameters --summary`;
%     'segments'  one element per segment with its steps, how many are
%                 flagged, and the mean and spread of uo_v, ro_ohm, r0_ohm,
%                 r1_ohm and tau1_s, as `cellpost parameters --per-segment`.
%
%   Numbers are doubles with the digits the tool writes; a value that could
%   not be measured is [] and the element's flag (a char array, [] when
%   none) names why, with the lines it concerns. The file is only read.
%
%   DATA_PATH   path of the measurement file, one row of at most 259 bytes
%               in UTF-8, as for CELLAUDIT.
%   TABLE       'steps', 'summary' or 'segments'.
%
%   The file is read on the calling thread unless the environment variable
%   CELLPOST_THREADS holds a number of threads (1 to 64), as for CELLAUDIT;
%   the rows are the same at every number.
%
%   Wrong arguments, and a file that cannot be read, print a message
%   beginning ": Error: " in the command window and return -1.
%
%   Example:
%       p = cellparams('cell_07.csv');
%       r = p([p.kind] == 'R' & cellfun(@isempty, {p.flag}));
%       plot([r.uo_v], [r.ro_ohm], 'o')
%       s = cellparams('cell_07.csv', 'summary');
%
%   See also CELLAUDIT, CELLSPLIT, CELLMEND.
