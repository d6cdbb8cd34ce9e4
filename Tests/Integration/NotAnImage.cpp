// A shared object with the right entry symbol that fw_add_efi_image did not build: the hosted loader must refuse
// it, because nothing says it is a firmware image or what kind.
extern "C" __attribute__((visibility("default"))) unsigned long _ModuleEntryPoint(void *, void *) { return 0; }
