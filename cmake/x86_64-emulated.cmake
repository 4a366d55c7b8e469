# Builds for this x86-64 machine but runs the tests under qemu-x86_64 with
# another processor model (XIMCONV_CPU), so that the row kernels of a
# processor without AVX-512, or without AVX2, are the ones tested.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
if(NOT XIMCONV_CPU)
  set(XIMCONV_CPU qemu64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-x86_64 -cpu ${XIMCONV_CPU})
