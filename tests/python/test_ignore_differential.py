"""The native ignore decisions against the Python reference of the same rules, on seeded random inputs."""
import random

import pytest

import ignore_reference as ref

ALPHABET = ["a", "b", "/", "*", "**", "?", "[a-b]", "[^a]", "[]]", "\\*", "!", ".", "..", "é", "-", " ", "[", "\\"]
PATH_ALPHABET = ["a", "b", "/", "é", ".", "-", "*", "]"]


def random_pattern(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 7)))


def random_path(rng):
    segments = ["".join(rng.choice([c for c in PATH_ALPHABET if c != "/"]) for _ in range(rng.randint(1, 4)))
                for _ in range(rng.randint(1, 4))]
    return "/".join(segments)


@pytest.mark.parametrize("seed", range(120))
def test_decisions_agree_with_the_reference(kit, seed):
    rng = random.Random(seed)
    lines = [random_pattern(rng) for _ in range(rng.randint(1, 5))]
    text = "\n".join(lines)
    paths = [random_path(rng) for _ in range(60)]
    try:
        patterns = ref.read_patterns(text)
    except ref.Refused as refusal:
        with pytest.raises(kit.InvalidArgError) as caught:
            kit.ignore_decisions(text, paths)
        assert str(caught.value) == str(refusal)
        return
    assert kit.ignore_decisions(text, paths) == [ref.excluded(patterns, p) for p in paths], text
