# Windows: what the program needs beside its executable to run on a machine without Qt or the
# compiler: the Qt DLLs, the platform plugins (windows, and offscreen for tests), the style plugin,
# the image plugin that reads the program's icon (app.ico: window, tray, sidebar, about page) and
# the mingw runtime. Copied into bin/ (the folder a user unzips) and tests/ (the suites run there),
# before anything in the build runs a program of ours under the emulator.
set(_orvane_deploy_dirs ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/tests)

set(_orvane_dlls)
foreach(_module Core Gui Widgets Network)
  list(APPEND _orvane_dlls $<TARGET_FILE:${QT}::${_module}>)
endforeach()
if(MINGW)
  foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}")
      find_file(_path_${_dll} ${_dll} PATHS ${CMAKE_FIND_ROOT_PATH} PATH_SUFFIXES lib bin
                NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
      set(_path ${_path_${_dll}})
    endif()
    if(NOT EXISTS "${_path}")
      message(FATAL_ERROR "Windows deployment: ${_dll} of the mingw runtime not found")
    endif()
    list(APPEND _orvane_dlls ${_path})
  endforeach()
endif()

set(_orvane_plugins)
foreach(_plugin platforms/QWindowsIntegrationPlugin platforms/QOffscreenIntegrationPlugin
                styles/QWindowsVistaStylePlugin imageformats/QICOPlugin)
  get_filename_component(_kind ${_plugin} DIRECTORY)
  get_filename_component(_name ${_plugin} NAME)
  if(TARGET ${QT}::${_name})
    list(APPEND _orvane_plugins ${_kind} $<TARGET_FILE:${QT}::${_name}>)
  elseif(NOT _name STREQUAL "QWindowsVistaStylePlugin")
    message(FATAL_ERROR "Windows deployment: the Qt plugin ${_name} is missing")
  endif()
endforeach()

set(_orvane_deploy_commands)
foreach(_dir IN LISTS _orvane_deploy_dirs)
  list(APPEND _orvane_deploy_commands
       COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}/platforms ${_dir}/styles ${_dir}/imageformats
       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_orvane_dlls} ${_dir})
  set(_rest ${_orvane_plugins})
  while(_rest)
    list(POP_FRONT _rest _kind _file)
    list(APPEND _orvane_deploy_commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_file} ${_dir}/${_kind})
  endwhile()
endforeach()
add_custom_target(orvane_windows_runtime ALL ${_orvane_deploy_commands}
                  COMMENT "Copying the Qt and mingw runtime beside the executables" VERBATIM)

# Build steps that run our own tools (artwork, rule sets) need the runtime first.
foreach(_target orvane_ui_art orvane_rule_sets)
  if(TARGET ${_target})
    add_dependencies(${_target} orvane_windows_runtime)
  endif()
endforeach()

# The stand-in core under the core's own name, as the program looks for it (core\sing-box.exe);
# the end-to-end test installs it beside a copy of the program.
if(TARGET standin-core)
  add_custom_target(orvane_standin_sing_box ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/standin
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:standin-core> ${CMAKE_BINARY_DIR}/standin/sing-box.exe
    VERBATIM)
  add_dependencies(orvane_standin_sing_box standin-core)
  if(TARGET windows_entry_tests)
    add_dependencies(windows_entry_tests orvane_standin_sing_box)
  endif()
endif()
