function post_install(desc)
  % Octave shows the help of a MEX function from the .m file of the same
  % name beside it; pkg puts the MEX files into the architecture folder, so
  % their help files go there, and only there: a second copy in the package
  % folder would list every function twice in lookfor. cellparams is built
  % only where Eigen was found; its help goes along where it was.
  names = {'cellaudit', 'cellsplit', 'cellmend', 'cellparams'};
  found = dir(fullfile(desc.archprefix, '*', [names{1} '.mex']));
  if isempty(found)
    error('cellpost: the MEX files were not installed');
  end
  help_dir = fullfile(fileparts(mfilename('fullpath')), 'help');
  for i = 1:numel(names)
    if !exist(fullfile(found(1).folder, [names{i} '.mex']), 'file')
      continue;
    end
    [ok, message] = copyfile(fullfile(help_dir, [names{i} '.m']), found(1).folder);
    if !ok
      error('cellpost: cannot copy the help of %s: %s', names{i}, message);
    end
  end
end
