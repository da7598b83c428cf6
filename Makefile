# The README's two commands: `make demo` and `make test`. Both install what is missing first.
BUILD ?= build
PY := .venv/bin/python
JOBS ?= $(shell nproc)

.PHONY: setup configure build demo test unit pytest bench wheel clean

setup:
	./scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DPython_EXECUTABLE=$(CURDIR)/$(PY) -DZZ_BUILD_TESTS=ON; fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	PYTHONPATH=$(BUILD)/bindings/py $(PY) demo/main.py

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

pytest: build
	PYTHONPATH=$(BUILD)/bindings/py:$(BUILD)/tests/python AWS_EC2_METADATA_DISABLED=true \
	  $(PY) -m pytest -q tests/python

test: unit pytest

bench: build
	@for b in bench/*.py; do echo "== $$b"; PYTHONPATH=$(BUILD)/bindings/py:$(BUILD)/tests/python $(PY) $$b; done

# The local stand-ins of the service in the foreground, with the environment that points a client at them.
.PHONY: stand-ins
stand-ins: build
	@$(PY) scripts/stand_ins.py --pythonpath $(CURDIR)/$(BUILD)/bindings/py

wheel: setup
	$(PY) -m pip wheel --no-deps -w dist .

clean:
	rm -rf $(BUILD) dist
