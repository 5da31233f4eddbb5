# cmake -DUI_DIR=<ui> -DOUT_DIR=<folder> -DVERSION=<x.y.z> -DUPDATE_ENDPOINT=<url> -P build_ui.cmake
# Runs the UI's own build into OUT_DIR, with the program's version and release manifest
# address for the page.
if(NOT EXISTS ${UI_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR "The UI's npm packages are not installed (${UI_DIR}/node_modules). "
                      "Run scripts/install-deps.sh first.")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm is needed to build the UI. Run scripts/install-deps.sh first.")
endif()
if(NOT VERSION)
  message(FATAL_ERROR "build_ui.cmake needs -DVERSION=<the program's version>")
endif()
# vite.config.js writes them into the page.
set(ENV{PIXMOOR_VERSION} ${VERSION})
set(ENV{PIXMOOR_UPDATE_ENDPOINT} ${UPDATE_ENDPOINT})
execute_process(
  COMMAND ${NPM} run --silent build -- --logLevel warn --outDir ${OUT_DIR} --emptyOutDir
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The UI build failed (npm run build in ${UI_DIR})")
endif()
