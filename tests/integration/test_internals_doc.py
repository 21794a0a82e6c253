"""docs/internals.md stays true: every file, function and module it names
exists, its layers are the build's, and every module of src/ is named."""

import pathlib
import re

REPO = pathlib.Path(__file__).resolve().parents[2]
DOC = (REPO / "docs" / "internals.md").read_text()
SOURCES = {p: p.read_text() for p in (REPO / "src").rglob("*") if p.suffix in (".h", ".cpp")}


def build_layers():
    cmake = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"set\(TARNEX_LAYERS ([^)]*)\)", cmake).group(1).split()


def doc_layers():
    """{layer: [module, ...]} from the "### `layer`" headings and their
    "- `module`" lines ("- `a`, `b` — ..." names two)."""
    layers = {}
    current = None
    for line in DOC.splitlines():
        heading = re.match(r"### `(\w+)`", line)
        if heading:
            current = layers.setdefault(heading.group(1), [])
        elif line.startswith("## "):
            current = None
        elif current is not None and line.startswith("- `"):
            current += re.findall(r"`(\w+)`", line.split(" — ")[0])
    return layers


def test_layers_are_the_builds_and_every_module_is_named_once():
    layers = doc_layers()
    assert list(layers) == build_layers()
    for layer, modules in layers.items():
        on_disk = {p.stem for p in (REPO / "src" / layer).iterdir() if p.suffix in (".h", ".cpp")}
        unnamed = sorted(on_disk - set(modules))
        gone = sorted(set(modules) - on_disk)
        assert not unnamed, "src/%s modules missing from docs/internals.md: %s" % (layer, unnamed)
        assert not gone, "docs/internals.md names modules src/%s does not have: %s" % (layer, gone)
        assert len(modules) == len(set(modules)), layer


def test_every_named_path_exists():
    paths = set(re.findall(r"`((?:src|tests|docs|scripts|clients|fuzz|tools)/[\w./-]+)`", DOC))
    paths |= set(re.findall(r"`([A-Z]+\.md|CMakeLists\.txt|tarnex\.conf)`", DOC))
    assert paths
    missing = [p for p in sorted(paths) if not (REPO / p).exists()]
    assert not missing


def test_every_named_function_exists():
    names = set(re.findall(r"`(\w+)\(\)`", DOC))
    assert len(names) > 20
    missing = [n for n in sorted(names)
               if not any(re.search(r"\b%s\s*\(" % n, text) for text in SOURCES.values())]
    assert not missing


def test_every_named_table_and_constant_exists():
    names = set(re.findall(r"`(serverCommandTable|config_directives|CLUSTERMSG_TYPE_COUNT|TARNEX_LAYERS)`", DOC))
    everything = "\n".join(SOURCES.values()) + (REPO / "CMakeLists.txt").read_text()
    assert names and all(re.search(r"\b%s\b" % n, everything) for n in names)
