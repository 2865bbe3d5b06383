# Cross build of the firmware image: clang-14 emitting COFF for the MS x64 ABI,
# linked by lld-link. CMake only compiles here; the image is linked by a custom
# command so that no host linker or runtime ever takes part.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CALYRA_UEFI_FLAGS "--target=x86_64-unknown-windows-msvc -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-red-zone -mno-stack-arg-probe -nostdlib -nostdlibinc -fno-builtin -fno-stack-protector -fms-extensions -Wno-microsoft")
set(CMAKE_C_FLAGS_INIT "${CALYRA_UEFI_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${CALYRA_UEFI_FLAGS}")
find_program(CALYRA_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
