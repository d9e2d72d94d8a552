# OpenCC's s2tw and tw2s configurations and every dictionary they name, built
# into zanrik_engine, so that no file of OpenCC's data directory is opened at
# run time.
#
# The bytes go in through the assembler's .incbin: the build copies the files
# as they are, in milliseconds, where a generated array of a megabyte of
# literals would cost a long compile. The generated sources are rewritten only
# when their text changes; the object is rebuilt when a data file changes, and
# CMake runs again when a configuration changes (it may name other files).

enable_language(ASM)

find_path(ZANRIK_OPENCC_DATA_DIR
  NAMES s2tw.json
  HINTS ${OPENCC_PREFIX}/share/opencc
  PATHS /opt/homebrew/share/opencc /usr/local/share/opencc /usr/share/opencc
  DOC "OpenCC's directory of configurations and dictionaries")
if(NOT ZANRIK_OPENCC_DATA_DIR)
  message(FATAL_ERROR "OpenCC's data (s2tw.json) not found; set ZANRIK_OPENCC_DATA_DIR")
endif()

# Appends to `out_var` the value of every "file" member anywhere in `json`.
function(zanrik_opencc_named_files json out_var)
  set(files ${${out_var}})
  string(JSON type TYPE "${json}")
  string(JSON count LENGTH "${json}")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      if(type STREQUAL "OBJECT")
        string(JSON key MEMBER "${json}" ${i})
      else()
        set(key ${i})
      endif()
      string(JSON member_type TYPE "${json}" "${key}")
      string(JSON member GET "${json}" "${key}")
      if(key STREQUAL "file" AND member_type STREQUAL "STRING")
        list(APPEND files "${member}")
      elseif(member_type STREQUAL "OBJECT" OR member_type STREQUAL "ARRAY")
        zanrik_opencc_named_files("${member}" files)
      endif()
    endforeach()
  endif()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

set(configs s2tw.json tw2s.json)
set(dicts)
foreach(config IN LISTS configs)
  set(path ${ZANRIK_OPENCC_DATA_DIR}/${config})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "OpenCC configuration ${path} not found")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} json)
  zanrik_opencc_named_files("${json}" dicts)
endforeach()
list(REMOVE_DUPLICATES dicts)
list(SORT dicts)

set(incbins "")
set(declarations "")
set(entries "")
set(data_files)
set(index 0)
foreach(name IN LISTS configs dicts)
  set(path ${ZANRIK_OPENCC_DATA_DIR}/${name})
  # Names are looked up as the configurations write them; the path goes into
  # an assembler string.
  if(name MATCHES "[/\\\\\"]" OR path MATCHES "[\\\\\"]")
    message(FATAL_ERROR "OpenCC data file name not usable: ${path}")
  endif()
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "OpenCC dictionary ${path} not found")
  endif()
  list(APPEND data_files ${path})
  string(APPEND incbins
    "  .globl SYMBOL(zanrik_opencc_file_${index})\n"
    "  .p2align 4\n"
    "SYMBOL(zanrik_opencc_file_${index}):\n"
    "  .incbin \"${path}\"\n"
    "1:\n"
    "  .globl SYMBOL(zanrik_opencc_size_${index})\n"
    "  .p2align 3\n"
    "SYMBOL(zanrik_opencc_size_${index}):\n"
    "  .quad 1b - SYMBOL(zanrik_opencc_file_${index})\n")
  string(APPEND declarations
    "extern const char zanrik_opencc_file_${index}[];\n"
    "extern const std::uint64_t zanrik_opencc_size_${index};\n")
  string(APPEND entries
    "      {\"${name}\", {zanrik_opencc_file_${index}, zanrik_opencc_size_${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(generated ${CMAKE_CURRENT_BINARY_DIR}/opencc-data)
configure_file(${CMAKE_CURRENT_LIST_DIR}/opencc-data.S.in ${generated}/opencc-data.S @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/opencc-data.cpp.in ${generated}/opencc-data.cpp @ONLY)
set_source_files_properties(${generated}/opencc-data.S PROPERTIES OBJECT_DEPENDS "${data_files}")
target_sources(zanrik_engine PRIVATE ${generated}/opencc-data.S ${generated}/opencc-data.cpp)

