# Writes the page's document with each of its icons drawn in place; run with cmake -P.
#   -DIN=<index.html> -DOUT=<the compiled-in copy>
# index.html draws each icon once, as a symbol of its sprite, and its own icons name them with
# <svg class="..."><use href="#i-NAME"/></svg>. The web view builds and styles a hidden tree for
# every <use> before the first frame, so the copy compiled in carries each symbol's drawing in
# place of the <use>. A <use> naming no symbol stops the build.
cmake_minimum_required(VERSION 3.25)
file(READ "${IN}" page)
set(drawn "${page}")
string(REGEX MATCHALL "<symbol id=\"i-[a-z0-9-]+\" viewBox=\"[^\"]+\">" opening_tags "${page}")
foreach(tag IN LISTS opening_tags)
  string(REGEX REPLACE "^<symbol id=\"i-([a-z0-9-]+)\".*" "\\1" name "${tag}")
  string(REGEX REPLACE "^.* viewBox=\"([^\"]+)\">$" "\\1" view_box "${tag}")
  string(FIND "${page}" "${tag}" start)
  string(LENGTH "${tag}" tag_length)
  math(EXPR start "${start} + ${tag_length}")
  string(SUBSTRING "${page}" ${start} -1 rest)
  string(FIND "${rest}" "</symbol>" end)
  string(SUBSTRING "${rest}" 0 ${end} drawing)
  string(REPLACE " viewBox=\"${view_box}\"><use href=\"#i-${name}\"/></svg>" " viewBox=\"${view_box}\">${drawing}</svg>"
         drawn "${drawn}")
  string(REPLACE "><use href=\"#i-${name}\"/></svg>" " viewBox=\"${view_box}\">${drawing}</svg>" drawn "${drawn}")
endforeach()
string(FIND "${drawn}" "<use href=" left)
if(NOT left EQUAL -1)
  string(SUBSTRING "${drawn}" ${left} 40 what)
  message(FATAL_ERROR "page: an icon names no symbol of the sprite, or is not written as <svg ...><use href=\"#i-NAME\"/></svg>: ${what}")
endif()
file(WRITE "${OUT}.tmp" "${drawn}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
