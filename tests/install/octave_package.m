% Installs the Octave package into a scratch package prefix, loads it and
% calls the functions on the examples. Run as
%   octave-cli --no-gui --norc octave_package.m <archive> <scratch folder> [ON]
% with copies of cell_example.csv, cell_faulty.csv and cell_pulse.csv in
% <scratch>/data; with ON, cellparams must be installed too.
% Exits with 1 at the first failed check.
1;

function expect(condition, what)
  if !condition
    printf('octave package: %s\n', what);
    exit(1);
  end
end

arguments = argv();
archive = arguments{1};
scratch = arguments{2};
with_parameters = numel(arguments) >= 3 && strcmp(arguments{3}, 'ON');

% Only the scratch prefix and lists: the system's packages stay untouched.
prefix = fullfile(scratch, 'packages');
pkg('prefix', prefix, prefix);
pkg('local_list', fullfile(scratch, 'octave_packages'));
pkg('global_list', fullfile(scratch, 'octave_global_packages'));
pkg('install', '-local', archive);
pkg('load', 'cellpost');
installed = pkg('list', 'cellpost');
expect(numel(installed) == 1, 'pkg list does not show cellpost');
printf('cellpost %s from %s\n', installed{1}.version, installed{1}.dir);
expect(strncmp(which('cellaudit'), prefix, numel(prefix)), ...
       ['cellaudit is not the installed one: ' which('cellaudit')]);
expect(!isempty(strfind(evalc('help cellsplit'), 'CELLSPLIT')), 'help cellsplit shows no help text');
% Each function once in lookfor, its summary the help's first line alone.
[names, summaries] = lookfor('battery-cell measurement file');
summary_of = struct('cellaudit', 'CELLAUDIT Check a battery-cell measurement file.', ...
                    'cellsplit', 'CELLSPLIT Split a battery-cell measurement file into segment files.', ...
                    'cellmend', 'CELLMEND Repair a battery-cell measurement file in place.');
if with_parameters
  expect(exist('cellparams') == 3, 'cellparams was not installed');
  summary_of.cellparams = 'CELLPARAMS The cell''s parameters from a battery-cell measurement file.';
end
for name = fieldnames(summary_of)'
  at = find(strcmp(names, name{1}));
  expect(numel(at) == 1, sprintf('lookfor lists %s %d times', name{1}, numel(at)));
  expect(strcmp(strtrim(summaries{at}), summary_of.(name{1})), ...
         sprintf('lookfor sums %s up as "%s"', name{1}, summaries{at}));
end

data = fullfile(scratch, 'data');
cd(data);
[errors, position] = cellaudit('cell_example.csv', 'f', 'audit.log');
expect(errors == 0 && position == 4, sprintf('cellaudit gave %d, %d', errors, position));
r = cellsplit('cell_example.csv', 'l', position, 'split.log');
expect(r == 0, sprintf('cellsplit gave %d', r));
segments = dir(fullfile(data, 'Data_exported', 'cell_example_data_exported', '*.csv'));
expect(numel(segments) == 27, sprintf('cellsplit wrote %d segment files', numel(segments)));
r = cellmend('cell_faulty.csv', 'mend.log');
expect(r == 0, sprintf('cellmend gave %d', r));
[errors, position] = cellaudit('cell_faulty.csv', 'f', 'audit.log');
expect(errors == 3, sprintf('cellaudit after cellmend gave %d findings', errors));
if with_parameters
  p = cellparams('cell_pulse.csv');
  expect(isstruct(p) && isequal(size(p), [25, 1]), sprintf('cellparams gave %d rows', numel(p)));
  expect(p(1).kind == 'R' && abs(p(1).ro_ohm - 0.0458) < 1e-9 && isempty(p(1).flag), ...
         'cellparams gave another first pulse');
end
printf('octave package: all calls gave the expected results\n');
