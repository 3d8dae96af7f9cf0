# GoogleTest is built from the machine's sources (Debian's libgtest-dev puts
# them in /usr/src/googletest) so that the i386 build gets an i386 copy.
set(RIRAVIDER_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${RIRAVIDER_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
