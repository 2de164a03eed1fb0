# The three resource bundles and their panels. Each entry: bundle|panel
# number|panel source. A bundle also packs every file under ui/<bundle
# name>/assets, at its path below assets; panels name these files by that
# relative path (picture rings, pixmaps, window icons), which the loader
# resolves inside the panel's own bundle.
set(UI_PANELS
  "kv520.uir|1|${CMAKE_SOURCE_DIR}/ui/kv520/about.ui"
  "kv520.uir|2|${CMAKE_SOURCE_DIR}/ui/kv520/intro.ui"
  "kv520.uir|3|${CMAKE_SOURCE_DIR}/ui/kv520/msg.ui"
  "kv520.uir|4|${CMAKE_SOURCE_DIR}/ui/kv520/main.ui"
  "kv520.uir|6|${CMAKE_SOURCE_DIR}/ui/kv520/settings.ui"
  "kv520.uir|7|${CMAKE_SOURCE_DIR}/ui/kv520/register.ui"
  "history.uir|1|${CMAKE_SOURCE_DIR}/ui/history/history.ui"
  "ftp.uir|1|${CMAKE_SOURCE_DIR}/ui/ftp/ftp.ui")

set(UI_IDS_DIR ${CMAKE_BINARY_DIR}/generated)
set(UI_IDS_SOURCE ${UI_IDS_DIR}/ui_ids.cpp)
set(ui_files "")
foreach(entry IN LISTS UI_PANELS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 2 f)
  list(APPEND ui_files ${f})
endforeach()
string(REPLACE ";" "@" panels_arg "${UI_PANELS}")
add_custom_command(
  OUTPUT ${UI_IDS_DIR}/ui_ids.h ${UI_IDS_DIR}/ui_ids.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${UI_IDS_DIR}
  COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${UI_IDS_DIR} "-DPANELS=${panels_arg}"
          -P ${CMAKE_SOURCE_DIR}/ui/gen_ids.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_IDS_DIR}/ui_ids.h ${UI_IDS_DIR}/ui_ids.cpp
  DEPENDS ${ui_files} ${CMAKE_SOURCE_DIR}/ui/gen_ids.cmake
  COMMENT "Generating control ids from the panels"
  VERBATIM)

set(bundle_outputs "")
foreach(bundle kv520 history ftp)
  set(qrc "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n")
  set(deps "")
  foreach(entry IN LISTS UI_PANELS)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 uir)
    list(GET parts 1 number)
    list(GET parts 2 f)
    if(uir STREQUAL "${bundle}.uir")
      string(APPEND qrc "  <file alias=\"panel${number}.ui\">${f}</file>\n")
      list(APPEND deps ${f})
    endif()
  endforeach()
  file(GLOB_RECURSE assets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/${bundle}/assets/*)
  foreach(a IN LISTS assets)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/ui/${bundle}/assets ${a})
    string(APPEND qrc "  <file alias=\"${rel}\">${a}</file>\n")
    list(APPEND deps ${a})
  endforeach()
  string(APPEND qrc "</qresource>\n</RCC>\n")
  file(WRITE ${CMAKE_BINARY_DIR}/uir/${bundle}.qrc.in "${qrc}")
  configure_file(${CMAKE_BINARY_DIR}/uir/${bundle}.qrc.in ${CMAKE_BINARY_DIR}/uir/${bundle}.qrc COPYONLY)
  set(out ${CMAKE_BINARY_DIR}/bin/${bundle}.uir)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
    COMMAND Qt6::rcc --binary -o ${out} ${CMAKE_BINARY_DIR}/uir/${bundle}.qrc
    DEPENDS ${deps} ${CMAKE_BINARY_DIR}/uir/${bundle}.qrc
    COMMENT "Packing ${bundle}.uir"
    VERBATIM)
  list(APPEND bundle_outputs ${out})
endforeach()
add_custom_target(uir_bundles ALL DEPENDS ${bundle_outputs} ${UI_IDS_DIR}/ui_ids.h)
