"""The programs as installed (bin/) and the package's entry points
(pyproject.toml) are the same programs: one name, one function each."""
import pathlib
import re
import tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_every_installed_program_is_an_entry_point_and_calls_it():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    installed = {path.name: path.read_text() for path in (ROOT / "bin").iterdir()}
    assert sorted(installed) == sorted(scripts)
    for name, target in scripts.items():
        module, function = target.split(":")
        call = re.search(r"^from (\S+) import (\w+)\b", installed[name], re.MULTILINE)
        assert call is not None, name
        assert (call.group(1), call.group(2)) == (module, function), name
        assert "sys.path" not in installed[name]
