# vantrel_require_listed(BASE LISTED...): stops the configuration when a folder under BASE
# (at any depth) has a CMakeLists.txt but is not among LISTED (paths relative to BASE), so
# that a new folder is never left out of the build without a word.
function(vantrel_require_listed base)
  file(GLOB_RECURSE found RELATIVE ${base} ${base}/*/CMakeLists.txt)
  set(unlisted)
  foreach(file IN LISTS found)
    get_filename_component(dir ${file} DIRECTORY)
    if(NOT dir IN_LIST ARGN)
      list(APPEND unlisted ${dir})
    endif()
  endforeach()
  if(unlisted)
    list(JOIN unlisted ", " names)
    message(FATAL_ERROR "${base}: folder(s) with a CMakeLists.txt that the build does not list: ${names}. "
                        "Add each to the folder list beside this check.")
  endif()
endfunction()
