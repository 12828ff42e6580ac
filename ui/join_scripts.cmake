# Joins the page's script files into app.js, in the order given; run with cmake -P.
#   -DOUT=<app.js> -DDIR=<ui folder> -DPARTS=<a|b|c>
# The joined file is one classic script in strict mode. A top-level function declared by two files
# would silently replace the first, so that stops the build.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" PARTS "${PARTS}")
set(joined "\"use strict\";\n")
set(seen "")
foreach(part IN LISTS PARTS)
  file(READ "${DIR}/${part}" text)
  string(REGEX MATCHALL "\n(async )?function\\*? *[A-Za-z_$][A-Za-z0-9_$]*" declared "\n${text}")
  foreach(match IN LISTS declared)
    string(REGEX REPLACE "^\n(async )?function\\*? *" "" name "${match}")
    if(name IN_LIST seen)
      message(FATAL_ERROR "page script: ${name} is declared twice (again in ${part}); "
                          "a screen that takes over an entry point removes its stand-in from js/unbuilt.js")
    endif()
    list(APPEND seen "${name}")
  endforeach()
  string(APPEND joined "\n// ---- ${part} ----\n${text}")
endforeach()
file(WRITE "${OUT}.tmp" "${joined}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
