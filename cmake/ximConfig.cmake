# find_package(xim): the targets xim::xim (the shared library, where there is
# one) and xim::xim_static.
# The static library's users link the thread library too, and zlib where the
# library was built with it.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
find_package(ZLIB QUIET)
include(${CMAKE_CURRENT_LIST_DIR}/ximTargets.cmake)
