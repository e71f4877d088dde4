% Calls cellaudit from an installed folder of MEX files. Run as
%   octave-cli --no-gui --norc installed_cellaudit.m <folder> <measurement file>
% in the directory where the log may be written. Prints the results.
1;
arguments = argv();
folder = arguments{1};
addpath(folder);
found = fileparts(which('cellaudit'));
if !strcmp(found, folder)
  printf('cellaudit comes from "%s", not from the installed folder\n', found);
  exit(1);
end
[errors, position] = cellaudit(arguments{2}, 'f', 'audit.log');
printf('cellaudit %d %d\n', errors, position);
