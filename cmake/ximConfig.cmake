# find_package(xim): the targets xim::xim (the shared library, where there is
# one) and xim::xim_static.
include(${CMAKE_CURRENT_LIST_DIR}/ximTargets.cmake)
