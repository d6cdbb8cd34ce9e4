# Build settings shared by every tree: which board we build for, the firmware C++ dialect and the helpers that
# turn sources into libraries and UEFI images.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64" AND CMAKE_CROSSCOMPILING)
  set(FW_TARGET aarch64)
else()
  set(FW_TARGET host)
endif()
message(STATUS "Firmware target: ${FW_TARGET}")

option(FW_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(FW_DEBUG_ASSERTS "Evaluate firmware debug assertions (off in the shipped configuration)" OFF)

# Flags of everything that runs as firmware: the module sources, their libraries and the platform.
add_library(fw_firmware_flags INTERFACE)
target_include_directories(fw_firmware_flags INTERFACE ${PROJECT_SOURCE_DIR}/Include)
target_compile_options(fw_firmware_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  -Wall -Wextra -Wno-unused-parameter -fno-strict-aliasing -fno-common)
target_compile_definitions(fw_firmware_flags INTERFACE FW_DEBUG_ASSERTS=$<BOOL:${FW_DEBUG_ASSERTS}>)

if(FW_TARGET STREQUAL "aarch64")
  target_compile_options(fw_firmware_flags INTERFACE
    -ffreestanding -fPIE -fvisibility=hidden -mno-outline-atomics
    -ffunction-sections -fdata-sections -mstrict-align -fno-asynchronous-unwind-tables -fno-unwind-tables)
  target_compile_definitions(fw_firmware_flags INTERFACE FW_TARGET_AARCH64=1)
else()
  target_compile_definitions(fw_firmware_flags INTERFACE FW_TARGET_HOST=1)
  # The core charges pool and events to the image whose code called it (the return address); a sibling call
  # from an image's entry would hide the image behind the board's frame.
  target_compile_options(fw_firmware_flags INTERFACE -fno-optimize-sibling-calls)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

# libfdt: Debian's arm64 static library on the target (its headers come after the cross C library's, so they
# cannot shadow it), the system's on the host.
add_library(fw_libfdt INTERFACE)
if(FW_TARGET STREQUAL "aarch64")
  get_filename_component(fw_libfdt_lib_dir "${FW_LIBFDT_A}" DIRECTORY)
  get_filename_component(fw_libfdt_include "${fw_libfdt_lib_dir}/../../include" ABSOLUTE)
  if(NOT EXISTS "${FW_LIBFDT_A}" OR NOT EXISTS "${fw_libfdt_include}/libfdt.h")
    message(FATAL_ERROR "arm64 libfdt not found at ${FW_LIBFDT_A} (headers ${fw_libfdt_include}); run Scripts/setup")
  endif()
  target_link_libraries(fw_libfdt INTERFACE ${FW_LIBFDT_A})
  target_compile_options(fw_libfdt INTERFACE -idirafter ${fw_libfdt_include})
else()
  find_library(FW_LIBFDT NAMES fdt REQUIRED)
  target_link_libraries(fw_libfdt INTERFACE ${FW_LIBFDT})
endif()

# Build-time scripts use Debian's interpreter, whatever else is first on PATH.
if(EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python for build and test scripts")
endif()

if(FW_SANITIZE AND FW_TARGET STREQUAL "host")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A firmware library: static, with the firmware flags; position independent on the host so that module
# images (shared objects there) can link it.
function(fw_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC fw_firmware_flags)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/EfiImage.cmake)

# Host tests: one GoogleTest program registered with CTest.
if(FW_TARGET STREQUAL "host")
  find_package(GTest REQUIRED)
  include(GoogleTest)
  function(fw_add_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endfunction()
endif()

# Adds every immediate subdirectory of the current source directory that has a CMakeLists.txt.
function(fw_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
