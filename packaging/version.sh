# Sourced by the packaging scripts: project_version BUILD_DIR prints the version the build was
# configured with (the project() version of CMakeLists.txt, the one place it is set).
project_version() {
  local v
  v=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null)
  if [ -z "$v" ]; then
    echo "no project version in $1/CMakeCache.txt (not a configured build folder?)" >&2
    return 1
  fi
  printf '%s\n' "$v"
}
