# cmake -DIN=<dictionary text> -DOUT=<file> -P opencc-reverse.cmake
#
# Writes the reverse of an OpenCC dictionary text, as OpenCC's own data build
# makes TWVariantsRev from TWVariants: every value of a line becomes a key,
# whose values are the keys it came from, in the order they came; the keys
# are sorted.
file(STRINGS ${IN} lines ENCODING UTF-8)
set(reversed_keys)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([^\t]+)\t(.+)$")
    continue()
  endif()
  set(key ${CMAKE_MATCH_1})
  string(REPLACE " " ";" values "${CMAKE_MATCH_2}")
  foreach(value IN LISTS values)
    # Values are CJK text: hashed, they make usable variable names.
    string(MD5 slot "${value}")
    if(NOT DEFINED from_${slot})
      list(APPEND reversed_keys "${value}")
    endif()
    list(APPEND from_${slot} "${key}")
  endforeach()
endforeach()
list(SORT reversed_keys)
set(text "")
foreach(value IN LISTS reversed_keys)
  string(MD5 slot "${value}")
  list(JOIN from_${slot} " " keys)
  string(APPEND text "${value}\t${keys}\n")
endforeach()
file(WRITE ${OUT} "${text}")
