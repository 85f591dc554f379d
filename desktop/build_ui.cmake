# Builds the web UI in UI_DIR into OUT_DIR (run with cmake -P). The npm packages come from the
# committed lock file; the set-up script normally installs them before the build.
if(NOT EXISTS "${UI_DIR}/node_modules/.bin/vite")
  message(STATUS "[ui] installing the UI's npm packages from its lock file")
  execute_process(COMMAND npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "[ui] npm ci failed in ${UI_DIR}; run scripts/setup.sh")
  endif()
endif()
execute_process(COMMAND npm run build --silent -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "[ui] the UI build failed")
endif()
file(TOUCH "${STAMP}")
