# The libraries of the program are layers: each is one folder and links only the layers
# below it. trk_library() declares one; its files may include the headers of their own
# folder, those of the libraries it links (and theirs, in turn) and, of the platform,
# only what the platform offers (platform/winapi.h) or the call names in PLATFORM. The
# build checks every quoted include of the library's files before it compiles them, so
# an include that runs up or sideways stops the build.
set(TRK_CHECK_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

# trk_check_includes(<target> <allowed include prefixes>... [DENIED <prefixes>...]
#                    [NAME <check> FILES <files>...])
# Checks the quoted includes of the target's files, or of FILES (named NAME) before the
# target builds. An include that a DENIED prefix begins fails even where an allowed one
# begins it too (a folder's subfolder that lies above it).
function(trk_check_includes target)
  cmake_parse_arguments(ARG "" "NAME" "DENIED;FILES" ${ARGN})
  set(name ${target})
  get_target_property(sources ${target} SOURCES)
  if(ARG_NAME)
    set(name ${ARG_NAME})
    set(sources ${ARG_FILES})
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  set(files)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE file)
    list(APPEND files ${file})
  endforeach()
  string(REPLACE ";" "|" fileArg "${files}")
  string(REPLACE ";" "|" allowArg "${ARG_UNPARSED_ARGUMENTS}")
  string(REPLACE ";" "|" denyArg "${ARG_DENIED}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.includes)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DTARGET=${name} -DFILES=${fileArg} -DALLOWED=${allowArg}
            -DDENIED=${denyArg} -DROOT=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${TRK_CHECK_INCLUDES}
    DEPENDS ${files} ${TRK_CHECK_INCLUDES}
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(${name}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${name}_includes)
endfunction()

# trk_library(<name> FOLDER <folder> SOURCES <files>... [LINKS <libraries>...]
#             [PLATFORM <platform headers>...] [DENIED <prefixes>...])
function(trk_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;LINKS;PLATFORM;DENIED" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  set(allowed "${ARG_FOLDER}/" ${ARG_PLATFORM})
  foreach(library IN LISTS ARG_LINKS)
    get_target_property(offered ${library} TRK_OFFERS)
    if(offered)
      list(APPEND allowed ${offered})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  # What a library above may include of this one: its folder and what it may include.
  set_target_properties(${name} PROPERTIES TRK_OFFERS "${allowed}")
  trk_check_includes(${name} ${allowed} DENIED ${ARG_DENIED})
endfunction()
