# fw_add_efi_image(NAME TYPE APPLICATION|BOOT_SERVICE_DRIVER|RUNTIME_DRIVER SOURCES ... [LIBRARIES ...])
#
# On the host an image is a shared object that exports only _ModuleEntryPoint, loaded by the hosted core like
# any image. On AArch64 it is linked as a position-independent ELF and converted to a PE32+ file NAME.efi.
function(fw_add_efi_image name)
  cmake_parse_arguments(IMG "" "TYPE" "SOURCES;LIBRARIES" ${ARGN})
  if(IMG_TYPE STREQUAL "APPLICATION")
    set(subsystem 10)
  elseif(IMG_TYPE STREQUAL "BOOT_SERVICE_DRIVER")
    set(subsystem 11)
  elseif(IMG_TYPE STREQUAL "RUNTIME_DRIVER")
    set(subsystem 12)
  else()
    message(FATAL_ERROR "fw_add_efi_image(${name}): TYPE must be APPLICATION, BOOT_SERVICE_DRIVER or RUNTIME_DRIVER")
  endif()

  if(FW_TARGET STREQUAL "aarch64")
    fw_add_efi_image_aarch64(${name} ${subsystem} "${IMG_SOURCES}" "${IMG_LIBRARIES}")
  else()
    add_library(${name} MODULE ${IMG_SOURCES})
    set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${name} PRIVATE ${IMG_LIBRARIES} BaseSupport fw_firmware_flags)
    # The libraries' symbols stay inside the image: each image has its own globals (gBS, gST, ...).
    target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL -Wl,-Bsymbolic)
    set_target_properties(${name} PROPERTIES FW_SUBSYSTEM ${subsystem})
  endif()
endfunction()

if(FW_TARGET STREQUAL "aarch64")
  include(${CMAKE_CURRENT_LIST_DIR}/EfiImageAarch64.cmake)
endif()
