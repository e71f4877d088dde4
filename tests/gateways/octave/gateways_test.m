% The MEX files in GNU Octave on real files: results, files written and
% command-window messages. Run as
%   octave-cli --no-gui --norc gateways_test.m <folder of the MEX files>
% Exits with 1 at the first failed assertion, 0 when every check passed.
1;

function text = data_line(number, type, stamp, parameters)
  % A measurement line of 25 fields with its CR LF.
  if nargin < 4
    parameters = '0,1,250,0';
  end
  text = sprintf(['12:00:00,%d,0,0,0,0,1.5,3.7,25.0,0,0,0,100,0,%d,%d,%s,' ...
                  '0,0,0,0,0\r\n'], stamp, number, type, parameters);
end

function write_bytes(path, text)
  fid = fopen(path, 'w');
  assert(fid >= 0, ['cannot write ' path]);
  fwrite(fid, text, 'char');
  fclose(fid);
end

function text = read_bytes(path)
  fid = fopen(path, 'r');
  assert(fid >= 0, ['cannot read ' path]);
  text = fread(fid, Inf, 'char=>char')';
  fclose(fid);
end

function expect_contains(text, part)
  assert(! isempty(strfind(text, part)), sprintf('"%s" not found in "%s"', part, text));
end

% The command types whose segments form the standard segment sequence
% CRDDDDDDDDDDCRRRDDDDDDDDDD, one data line each.
function types = standard_sequence_types()
  ten_d = repmat([4 3], 1, 10);
  types = [2, 4 5, ten_d, 2, 4 5, 1 4 5, 1 4 5, ten_d];
end

function text = standard_sequence_file()
  types = standard_sequence_types();
  text = "Time,Stamp,Header\r\n";
  for k = 1:numel(types)
    text = [text, data_line(k, types(k), 1000 + k)];
  end
end

status = 1;
args = argv();
mex_dir = args{end};
scratch = tempname();
try
  addpath(mex_dir);
  mkdir(scratch);
  data = fullfile(scratch, 'cell.csv');
  write_bytes(data, standard_sequence_file());

  % --- cellaudit: a clean file with the standard sequence from its first segment.
  audit_log = fullfile(scratch, 'audit.log');
  write_bytes(audit_log, "left over from an earlier run\r\n");
  [n, pos] = cellaudit(data, 'f', audit_log);
  assert(isa(n, 'double') && isa(pos, 'double'), 'cellaudit results are not doubles');
  assert(n, 0);
  assert(pos, 1);
  report = read_bytes(fullfile(scratch, 'Log_files', 'cell_errors.log'));
  assert(strncmp(report, "Full control.\r\nNo errors found.\r\nFile 'cell.csv' was controlled: ", 64), report);
  % The check logs nothing on success; its log file was emptied.
  assert(isempty(read_bytes(audit_log)), 'the check logged on success');

  % A file with a header only: the missing sequence is its one finding.
  header_only = fullfile(scratch, 'empty_run.csv');
  write_bytes(header_only, "Time,Stamp,Header\r\n");
  [n, pos] = cellaudit(header_only, 'l', audit_log);
  assert([n, pos], [1, 0]);
  expect_contains(read_bytes(fullfile(scratch, 'Log_files', 'empty_run_errors.log')), ...
                  'No standard segment sequence was found.');

  % A file that cannot be opened: -1, with the check's message in the log file.
  [n, pos] = cellaudit(fullfile(scratch, 'absent.csv'), 'f', audit_log);
  assert([n, pos], [-1, 0]);
  expect_contains(read_bytes(audit_log), 'Error: Could not open file');

  % --- cellaudit arguments.
  out = evalc('n = cellaudit(data, ''f'', audit_log);');
  assert(out, ": Error: Wrong number of input or output parameters or some input(s) are too big.\n");
  assert(n, -1);
  out = evalc('[n, pos] = cellaudit(data, 102, audit_log);');
  assert(out, ": Error: All inputs are not strings.\n");
  assert([n, pos], [-1, 0]);
  out = evalc('[n, pos] = cellaudit(repmat(''a'', 1, 260), ''f'', audit_log);');
  assert(out, ": Error: Could not get input path.\n");
  out = evalc('[n, pos] = cellaudit(data, ''f'', repmat(''a'', 1, 300));');
  assert(out, ": Error: Could not get path to the logging file.\n");
  % A log file that cannot be opened: no message, no check, no report.
  out = evalc('[n, pos] = cellaudit(data, ''f'', fullfile(scratch, ''missing'', ''a.log''));');
  assert(out, '');
  assert([n, pos], [-1, 0]);

  % --- cellsplit: the 26 segments of the sequence, from position 1 on.
  split_log = fullfile(scratch, 'split.log');
  r = cellsplit(data, 'l', 1, split_log);
  assert(isa(r, 'double'), 'cellsplit result is not a double');
  assert(r, 0);
  export_dir = fullfile(scratch, 'Data_exported', 'cell_data_exported');
  assert(exist(fullfile(export_dir, 'cell_segment_026.csv'), 'file') == 2, 'segment 026 missing');
  assert(exist(fullfile(export_dir, 'cell_segment_027.csv'), 'file') == 0, 'segment 027 written');
  segment = read_bytes(fullfile(export_dir, 'cell_segment_001.csv'));
  assert(segment, ["Time [s], Time Stamp[ms], Cell Current [A], Cell Voltage [V], " ...
                   "Cell Temperature [deg C], Cell Charge [mAh], Command Type <1;6>\r\n" ...
                   "12:00:00,1001,1.5,3.7,25.0,100,2\r\n"]);
  % Lite diagnostics log four lines, each behind its file timestamp.
  lines = strsplit(read_bytes(split_log), "\r\n");
  assert(numel(lines), 5);
  assert(lines{end}, '');
  assert(! isempty(regexp(lines{1}, '^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [AP]M\]: File ', 'once')), lines{1});
  expect_contains(lines{4}, 'All files were succesfully generated.');

  % Full diagnostics announce every segment file.
  r = cellsplit(data, 'f', 1, split_log);
  assert(r, 0);
  expect_contains(read_bytes(split_log), 'Creating segment no. 26. (D)');

  % Positions are truncated toward zero; 0.9 is no position, and neither is NaN.
  for position = [0.9, NaN, Inf, -3]
    r = cellsplit(data, 'f', position, split_log);
    assert(r, -1);
    expect_contains(read_bytes(split_log), 'is not containing standard segment sequence');
  end

  % A position given as text is the integer its digits write ('1' is 1, not
  % the character's code 49); other text is refused and writes nothing.
  delete(fullfile(export_dir, 'cell_segment_026.csv'));
  r = cellsplit(data, 'l', '1', split_log);
  assert(r, 0);
  assert(exist(fullfile(export_dir, 'cell_segment_026.csv'), 'file') == 2, 'text position 1 not taken as 1');
  for position = {'a', '1.5', ' 1', ''}
    out = evalc('r = cellsplit(data, ''f'', position{1}, split_log);');
    assert(out, ": Error: Input arguments are not containing correct data types.\n");
    assert(r, -1);
  end
  assert(exist(fullfile(export_dir, 'cell_segment_026.csv'), 'file') == 2, 'a refused position removed files');

  % --- cellsplit arguments.
  out = evalc('r = cellsplit(data, ''f'', [1 2], split_log);');
  assert(out, ": Error: Input arguments are not containing correct data types.\n");
  assert(r, -1);
  out = evalc('cellsplit(data, ''f'', 1, split_log);');
  assert(out, ": Error: Some problems with input and output arguments.\n");
  out = evalc('r = cellsplit(data, ''ff'', 1, split_log);');
  assert(out, ": Error: Some problems with input and output arguments.\n");
  out = evalc('r = cellsplit(repmat(''a'', 1, 260), ''f'', 1, split_log);');
  assert(out, ": Error: Problem with getting data file name.\n");
  out = evalc('r = cellsplit(data, ''f'', 1, repmat(''a'', 1, 260));');
  assert(out, ": Error: Problem with getting logging file name.\n");
  out = evalc('r = cellsplit(data, ''f'', 1, fullfile(scratch, ''missing'', ''s.log''));');
  assert(out, ": Error: Could not open logging file.\n");
  assert(r, -1);

  % --- cellmend: a type and parameter change under command number 7 is undone.
  mend_data = fullfile(scratch, 'mend.csv');
  original = ["Time,Stamp,Header\r\n", data_line(7, 3, 1), data_line(7, 4, 2, '1,0,120,0'), ...
              data_line(8, 4, 3, '1,0,120,0')];
  repaired = ["Time,Stamp,Header\r\n", data_line(7, 3, 1), data_line(7, 3, 2), ...
              data_line(8, 4, 3, '1,0,120,0')];
  write_bytes(mend_data, original);
  mend_log = fullfile(scratch, 'mend.log');
  r = cellmend(mend_data, mend_log);
  assert(isa(r, 'double'), 'cellmend result is not a double');
  assert(r, 0);
  assert(read_bytes(mend_data), repaired);
  assert(exist(fullfile(scratch, 'mend_old.csv'), 'file') == 0, 'old file left behind');
  assert(exist(fullfile(scratch, 'temp.csv'), 'file') == 0, 'temporary file left behind');

  % A file that cannot be repaired stays as it was.
  broken = ["Time,Stamp,Header\r\n", data_line(7, 0, 1)];
  write_bytes(mend_data, broken);
  r = cellmend(mend_data, mend_log);
  assert(r, -1);
  assert(read_bytes(mend_data), broken);
  expect_contains(read_bytes(mend_log), 'Error: Command is unknown.');

  % --- cellmend arguments.
  out = evalc('r = cellmend(mend_data);');
  assert(out, ": Error: Wrong number of input or output parameters or some input(s) are too big.\n");
  assert(r, -1);
  out = evalc('r = cellmend(mend_data, repmat(''a'', 1, 261));');
  assert(out, ": Error: Wrong number of input or output parameters or some input(s) are too big.\n");
  out = evalc('r = cellmend(1, mend_log);');
  assert(out, ": Error: All inputs are not strings.\n");
  out = evalc('r = cellmend(mend_data, repmat(''a'', 1, 260));');
  assert(out, ": Error: Could not get path to the logging file.\n");
  % A log file that cannot be opened: no message, and the file is not touched.
  write_bytes(mend_data, original);
  out = evalc('r = cellmend(mend_data, fullfile(scratch, ''missing'', ''m.log''));');
  assert(out, '');
  assert(r, -1);
  assert(read_bytes(mend_data), original);

  % --- cellparams, where the build has it: each table's struct array holds
  % the tool's JSON rows, fields in their order, values within 1e-9.
  if exist('cellparams') == 3
    tool = getenv('CELLPOST_TOOL');
    pulse = fullfile(getenv('CELLPOST_EXAMPLES'), 'cell_pulse.csv');
    assert(exist(tool, 'file') == 2 && exist(pulse, 'file') == 2, 'CELLPOST_TOOL or CELLPOST_EXAMPLES not set');
    for table = {{'steps', ''}, {'summary', ' --summary'}, {'segments', ' --per-segment'}}
      [code, json] = system(sprintf('"%s" parameters --json%s "%s"', tool, table{1}{2}, pulse));
      assert(code, 0);
      rows = strsplit(strtrim(json), "\n");
      p = cellparams(pulse, table{1}{1});
      assert(isstruct(p) && isequal(size(p), [numel(rows), 1]), ['cellparams ' table{1}{1} ': wrong size']);
      for k = 1:numel(rows)
        expected = jsondecode(rows{k});
        names = fieldnames(expected);
        assert(fieldnames(p(k)), names);
        for f = 1:numel(names)
          e = expected.(names{f});
          v = p(k).(names{f});
          where = sprintf('%s row %d %s', table{1}{1}, k, names{f});
          if ischar(e)
            assert(ischar(v) && isequal(v, e), where);
          elseif isempty(e)
            assert(isa(v, 'double') && isempty(v), where);
          else
            assert(isa(v, 'double') && isscalar(v) && abs(v - e) <= 1e-9 * max(1, abs(e)), where);
          end
        end
      end
    end
    out = evalc('p = cellparams(pulse, ''pulses'');');
    assert(out, ": Error: Unknown table: 'steps', 'summary' or 'segments'.\n");
    assert(p, -1);
    expect_contains(evalc('help cellparams'), 'P = CELLPARAMS(DATA_PATH)');
  end

  % --- help texts sit beside the MEX files.
  expect_contains(evalc('help cellaudit'), '[ERRORS, POSITION] = CELLAUDIT(DATA_PATH, DIAGNOSTICS_TYPE, LOG_PATH)');
  expect_contains(evalc('help cellsplit'), 'RESULT = CELLSPLIT(DATA_PATH, DIAGNOSTICS_TYPE, POSITION, LOG_PATH)');
  expect_contains(evalc('help cellmend'), 'RESULT = CELLMEND(DATA_PATH, LOG_PATH)');

  status = 0;
  disp('All Octave gateway checks passed.');
catch failure
  fprintf(2, 'FAILED: %s\n', failure.message);
  for k = 1:numel(failure.stack)
    fprintf(2, '  at line %d of %s\n', failure.stack(k).line, failure.stack(k).name);
  end
end
if exist(scratch, 'dir')
  confirm_recursive_rmdir(false);
  rmdir(scratch, 's');
end
exit(status);
