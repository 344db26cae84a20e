# Removes what the last "cmake --install" of a build wrote, as listed in its
# installed_files.txt (paths with DESTDIR, so a staged install is removed
# from its stage), then the directories of the project's own that it
# leaves empty. Nothing else is touched.
#   cmake -DRECORD=BUILD/installed_files.txt -P packaging/uninstall.cmake
if(NOT DEFINED RECORD OR NOT EXISTS "${RECORD}")
  message(FATAL_ERROR "uninstall: no record of an install (${RECORD}): nothing to remove")
endif()
file(STRINGS "${RECORD}" files)
set(directories "")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    if(IS_DIRECTORY "${file}" AND NOT IS_SYMLINK "${file}")
      message(WARNING "uninstall: ${file} is a directory now, left alone")
      continue()
    endif()
    file(REMOVE "${file}")
    message(STATUS "removed ${file}")
    get_filename_component(directory "${file}" DIRECTORY)
    list(APPEND directories "${directory}")
  endif()
endforeach()
# The project's own directories (share/doc/sorvanekit/examples, ...), deepest
# first, once empty; the standard ones (bin, share/man/man1) stay.
list(REMOVE_DUPLICATES directories)
list(SORT directories ORDER DESCENDING)
foreach(directory IN LISTS directories)
  while(directory MATCHES "/sorvanekit(/|$)" AND IS_DIRECTORY "${directory}")
    file(GLOB left "${directory}/*" "${directory}/.*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${directory}")
    message(STATUS "removed ${directory}/")
    get_filename_component(directory "${directory}" DIRECTORY)
  endwhile()
endforeach()
file(REMOVE "${RECORD}")
