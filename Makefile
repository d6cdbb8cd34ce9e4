# The two commands of this tree: `make test` runs every test, `make boot` the main job.
JOBS ?= $(shell nproc)

.PHONY: test setup build boot netboot clean

setup:
	@bash Scripts/setup

build: setup
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	cmake --preset aarch64 >/dev/null
	cmake --build --preset aarch64 -j $(JOBS)

test: build
	ctest --preset host -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)
	ctest --preset aarch64 -j $(JOBS)

# Set-up, the aarch64 build, then Linux through Kestrel under QEMU on this terminal; BOOT_ARGS go to Scripts/boot
# (e.g. BOOT_ARGS="--el2 --cmdline 'console=ttyAMA0 quiet'").
boot:
	@bash Scripts/boot $(BOOT_ARGS)

# The same boot with the initramfs by TFTP through Petrel.efi from QEMU's user-mode network (no root needed).
netboot:
	@bash Scripts/boot --netboot $(BOOT_ARGS)

clean:
	rm -rf build
