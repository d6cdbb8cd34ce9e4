# fw_add_efi_image_aarch64(name subsystem sources libraries), called by fw_add_efi_image on the AArch64 tree.
#
# Links target `name` as the freestanding position-independent ELF `name.elf` (kept for the debugger: its
# addresses are the image's RVAs) and converts it with Tools/ElfToPe into the PE32+ file `name.efi` next to it,
# built by target `name_efi`, part of `all`. The .efi path is the target property FW_EFI_FILE.
#
# The link: no C library or start files (BaseSupport carries the few C routines, libgcc the compiler helpers),
# a static PIE with no interpreter so every symbol is bound here and only R_AARCH64_RELATIVE relocations remain,
# text relocations refused, unused sections collected, and Aarch64Efi.lds for the layout the converter expects.
set(FW_ELFTOPE "${CMAKE_BINARY_DIR}/host-tools/elftope")
set(FW_EFI_LINKER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/Aarch64Efi.lds")

function(fw_add_efi_image_aarch64 name subsystem sources libraries)
  add_executable(${name} ${sources})
  set(efi "${CMAKE_CURRENT_BINARY_DIR}/${name}.efi")
  set_target_properties(${name} PROPERTIES
    SUFFIX ".elf"
    LINK_DEPENDS "${FW_EFI_LINKER_SCRIPT}"
    FW_SUBSYSTEM ${subsystem}
    FW_EFI_FILE "${efi}")
  target_link_libraries(${name} PRIVATE ${libraries} BaseSupport fw_firmware_flags gcc)
  target_link_options(${name} PRIVATE
    -nostdlib -static-pie
    "LINKER:-T,${FW_EFI_LINKER_SCRIPT}"
    LINKER:-e,_ModuleEntryPoint
    LINKER:--no-dynamic-linker
    LINKER:-Bsymbolic
    LINKER:-z,text
    LINKER:-z,norelro
    LINKER:-z,noexecstack
    LINKER:-z,max-page-size=0x1000
    LINKER:-z,common-page-size=0x1000
    LINKER:--gc-sections
    LINKER:--build-id=none
    "LINKER:-Map,$<TARGET_FILE_DIR:${name}>/${name}.map")

  add_custom_command(OUTPUT "${efi}"
    COMMAND "${FW_ELFTOPE}" --subsystem ${subsystem} "$<TARGET_FILE:${name}>" "${efi}"
    DEPENDS ${name} "${FW_ELFTOPE}"
    COMMENT "Converting ${name}.elf to PE32+ ${name}.efi"
    VERBATIM)
  add_custom_target(${name}_efi ALL DEPENDS "${efi}")
  add_dependencies(${name}_efi elftope)
endfunction()
