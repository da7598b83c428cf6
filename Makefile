# The README's two commands: `make demo` and `make test`. Both install what is missing first.
BUILD ?= build
PY := .venv/bin/python
JOBS ?= $(shell nproc)

.PHONY: setup configure module build demo test unit pytest bench wheel clean

setup:
	./scripts/setup.sh

# The tests configure a fresh tree with -Werror on the project's sources (CI always starts fresh);
# a tree configured by `make demo` keeps its flags, so switching never recompiles everything.
ZZ_WERROR ?= OFF
configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DZZ_BUILD_TESTS=ON -DZZ_WERROR=$(ZZ_WERROR); fi

# The extension module alone: all that the demo and the wheel need.
module: configure
	cmake --build $(BUILD) -j $(JOBS) --target zezoruzi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: module
	PYTHONPATH=$(BUILD)/bindings/py $(PY) demo/main.py

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

pytest: build
	PYTHONPATH=$(BUILD)/bindings/py:$(BUILD)/tests/python AWS_EC2_METADATA_DISABLED=true \
	  $(PY) -m pytest -q tests/python

test: ZZ_WERROR = ON
test: unit pytest

bench: build
	@for b in bench/*.py; do case $$b in *_server.py) continue;; esac; echo "== $$b"; PYTHONPATH=$(BUILD)/bindings/py:$(BUILD)/tests/python $(PY) $$b; done

# The local stand-ins of the service in the foreground, with the environment that points a client at them.
.PHONY: stand-ins
stand-ins: module
	@$(PY) scripts/stand_ins.py --pythonpath $(CURDIR)/$(BUILD)/bindings/py

# Packs the module of the configured tree (compiling only what is missing) instead of a tree of its own.
wheel: module
	$(PY) -m pip wheel --no-deps --no-build-isolation -w dist \
	  -C build-dir=$(BUILD) -C cmake.define.ZZ_BUILD_TESTS=ON .

clean:
	rm -rf $(BUILD) dist
