# {fmt} for the Windows cross build: Debian has no MinGW build of it, so the host's headers
# (libfmt-dev) are used header-only. They are reached through a folder of their own, as the
# rest of /usr/include is the host's and must stay out of a Windows build.
set(quillon_fmt_root ${CMAKE_BINARY_DIR}/cross-fmt/include)
file(MAKE_DIRECTORY ${quillon_fmt_root})
if(NOT EXISTS ${quillon_fmt_root}/fmt)
    file(CREATE_LINK /usr/include/fmt ${quillon_fmt_root}/fmt SYMBOLIC)
endif()
add_library(quillon_cross_fmt INTERFACE)
target_include_directories(quillon_cross_fmt SYSTEM INTERFACE ${quillon_fmt_root})
target_compile_definitions(quillon_cross_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS quillon_cross_fmt)
