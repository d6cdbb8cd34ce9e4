# The two commands of this tree: `make test` runs every test, `make boot` the main job.
JOBS ?= $(shell nproc)

.PHONY: test setup build boot clean

setup:
	@bash Scripts/setup

build: setup
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)
	cmake --preset aarch64 >/dev/null
	cmake --build --preset aarch64 -j $(JOBS)

test: build
	ctest --preset host -j $(JOBS)
	ctest --preset aarch64 -j $(JOBS)

boot:
	@echo "make boot: booting Linux through Kestrel under QEMU arrives with the AArch64 target; nothing to run yet." >&2
	@exit 1

clean:
	rm -rf build
