# Writes the GResource description of the embedded assets: the built page from ui/dist when it
# holds an index.html, otherwise the small fallback page, plus the bridge scripts. Run with
#   cmake -DSOURCE_DIR=<repo> -DOUT=<file.gresource.xml> -P gen_resources.cmake
# The file is rewritten only when the list of files or the content of one of them changes (a
# digest of every embedded file is part of it), so an unchanged page rebuilds nothing.
set(page_dir "ui/dist")
if(NOT EXISTS "${SOURCE_DIR}/${page_dir}/index.html")
  set(page_dir "src/desktop/fallback")
endif()

file(GLOB_RECURSE page_files RELATIVE "${SOURCE_DIR}/${page_dir}" "${SOURCE_DIR}/${page_dir}/*")
list(SORT page_files)

function(xml_escape in out)
  string(REPLACE "&" "&amp;" s "${in}")
  string(REPLACE "<" "&lt;" s "${s}")
  string(REPLACE ">" "&gt;" s "${s}")
  string(REPLACE "\"" "&quot;" s "${s}")
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

set(digests "")
foreach(f IN ITEMS src/desktop/web/bridge.js src/desktop/web/selftest.js)
  file(SHA256 "${SOURCE_DIR}/${f}" h)
  string(APPEND digests "${h}")
endforeach()
foreach(f IN LISTS page_files)
  file(SHA256 "${SOURCE_DIR}/${page_dir}/${f}" h)
  string(APPEND digests "${h}")
endforeach()
string(SHA256 digest "${digests}")

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- content ${digest} -->\n<gresources>\n  <gresource prefix=\"/com/quillane-plen\">\n")
string(APPEND xml "    <file alias=\"bridge.js\">src/desktop/web/bridge.js</file>\n")
string(APPEND xml "    <file alias=\"selftest.js\">src/desktop/web/selftest.js</file>\n")
foreach(f IN LISTS page_files)
  xml_escape("${f}" alias)
  xml_escape("${page_dir}/${f}" path)
  string(APPEND xml "    <file alias=\"ui/${alias}\">${path}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")

set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL xml)
  file(WRITE "${OUT}" "${xml}")
endif()
