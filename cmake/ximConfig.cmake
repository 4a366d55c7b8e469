# find_package(xim): the targets xim::xim (the shared library, where there is
# one) and xim::xim_static.
# The static library's users link zlib and the thread library too.
include(CMakeFindDependencyMacro)
find_dependency(ZLIB)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/ximTargets.cmake)
