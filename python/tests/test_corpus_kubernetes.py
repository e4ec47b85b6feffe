"""doc/corpus/indexed-job.yaml: each document checked against the
Kubernetes batch/v1 Job schema for the fields it uses (unknown fields
refused, as a strict validation does), the two Jobs consistent with each
other (shard count, volume rules), and the pods' commands run as the pods
would run them, with the mounts as local folders: every index completes
when its share has crashes, and the merge equals one run on one machine."""
import copy
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any

import pytest
import yaml

from test_corpus_run import CHILD_ENV, ENGINE, HARNESS, PACKAGES, RUNNER, install, outcomes
from test_cluster_slurm import plant, summary_of

EXAMPLE = PACKAGES.parent / "doc" / "corpus" / "indexed-job.yaml"
DNS_LABEL = re.compile(r"[a-z0-9]([-a-z0-9]*[a-z0-9])?")
DNS_SUBDOMAIN = re.compile(r"[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*")


@dataclass
class Shape:
    """An object of the schema: its fields and which are required."""
    fields: dict[str, Any]
    required: set[str] = field(default_factory=set)


META = Shape({"name": str, "namespace": str, "labels": dict, "annotations": dict})
CLAIM = Shape({"claimName": str, "readOnly": bool}, {"claimName"})
VOLUME = Shape({"name": str, "persistentVolumeClaim": CLAIM, "emptyDir": dict}, {"name"})
MOUNT = Shape({"name": str, "mountPath": str, "readOnly": bool, "subPath": str},
              {"name", "mountPath"})
ENV = Shape({"name": str, "value": str}, {"name"})
CONTAINER = Shape({"name": str, "image": str, "command": [str], "args": [str], "env": [ENV],
                   "workingDir": str, "volumeMounts": [MOUNT], "resources": dict},
                  {"name", "image"})
POD = Shape({"restartPolicy": str, "containers": [CONTAINER], "initContainers": [CONTAINER],
             "volumes": [VOLUME], "securityContext": dict}, {"containers"})
TEMPLATE = Shape({"metadata": META, "spec": POD}, {"spec"})
JOB_SPEC = Shape({"completionMode": str, "completions": int, "parallelism": int,
                  "backoffLimit": int, "activeDeadlineSeconds": int,
                  "ttlSecondsAfterFinished": int, "template": TEMPLATE}, {"template"})
JOB = Shape({"apiVersion": str, "kind": str, "metadata": META, "spec": JOB_SPEC},
            {"apiVersion", "kind", "metadata", "spec"})


def shape_errors(value: Any, shape: Any, where: str) -> list[str]:
    """What in `value` does not fit `shape` (a Shape, a one-element list
    of a shape, or a Python type)."""
    if isinstance(shape, Shape):
        if not isinstance(value, dict):
            return ["%s: an object is needed" % where]
        errors = ["%s.%s: unknown field" % (where, k) for k in value if k not in shape.fields]
        errors += ["%s.%s: required" % (where, k) for k in sorted(shape.required)
                   if k not in value]
        for key, item in value.items():
            if key in shape.fields:
                errors += shape_errors(item, shape.fields[key], "%s.%s" % (where, key))
        return errors
    if isinstance(shape, list):
        if not isinstance(value, list):
            return ["%s: a list is needed" % where]
        return [e for i, item in enumerate(value)
                for e in shape_errors(item, shape[0], "%s[%d]" % (where, i))]
    if shape is int and isinstance(value, bool) or not isinstance(value, shape):
        return ["%s: %s is needed" % (where, shape.__name__)]
    return []


def job_errors(job: Any) -> list[str]:
    """The schema's fields, then the rules the API server applies to them."""
    errors = shape_errors(job, JOB, "job")
    if errors:
        return errors
    spec, pod = job["spec"], job["spec"]["template"]["spec"]
    if job["apiVersion"] != "batch/v1" or job["kind"] != "Job":
        errors.append("job: apiVersion batch/v1 and kind Job are needed")
    if not DNS_SUBDOMAIN.fullmatch(job["metadata"].get("name", "")):
        errors.append("job.metadata.name: not a DNS-1123 subdomain")
    mode = spec.get("completionMode", "NonIndexed")
    if mode not in ("NonIndexed", "Indexed"):
        errors.append("job.spec.completionMode: NonIndexed or Indexed")
    if mode == "Indexed" and "completions" not in spec:
        errors.append("job.spec.completions: required when completionMode is Indexed")
    for name in ("completions", "parallelism", "backoffLimit"):
        if spec.get(name, 0) < 0:
            errors.append("job.spec.%s: must not be negative" % name)
    if pod.get("restartPolicy") not in ("Never", "OnFailure"):
        errors.append("job.spec.template.spec.restartPolicy: Never or OnFailure for a Job")
    volumes = [v["name"] for v in pod.get("volumes", [])]
    if len(set(volumes)) != len(volumes):
        errors.append("job.spec.template.spec.volumes: names repeat")
    containers = pod.get("initContainers", []) + pod["containers"]
    names = [c["name"] for c in containers]
    if not pod["containers"] or len(set(names)) != len(names):
        errors.append("job.spec.template.spec.containers: none, or names repeat")
    for container in containers:
        if not DNS_LABEL.fullmatch(container["name"]) or not container["image"]:
            errors.append("container %r: a DNS-1123 label and an image" % container["name"])
        for mount in container.get("volumeMounts", []):
            if mount["name"] not in volumes:
                errors.append("container %r mounts %r, no volume of the pod"
                              % (container["name"], mount["name"]))
            if not mount["mountPath"].startswith("/"):
                errors.append("container %r: mountPath must be absolute" % container["name"])
    return errors


@pytest.fixture(scope="module")
def jobs() -> list[dict]:
    return [d for d in yaml.safe_load_all(EXAMPLE.read_text()) if d is not None]


def test_example_fits_the_job_schema(jobs):
    assert [job["metadata"]["name"] for job in jobs] == [
        "scanharness-corpus", "scanharness-corpus-merge"]
    for job in jobs:
        assert job_errors(job) == []


def mutate(path: str, value: Any):
    def change(job):
        *parents, last = path.split(".")
        node = job
        for part in parents:
            node = node[int(part)] if part.isdigit() else node[part]
        if value is None:
            del node[last]
        else:
            node[last] = value
    return change


@pytest.mark.parametrize("change, message", [
    (mutate("spec.template.spec.restartPolicy", "Always"), "restartPolicy"),
    (mutate("spec.completions", None), "completions: required"),
    (mutate("spec.completionMode", "indexed"), "completionMode"),
    (mutate("spec.parallelizm", 4), "unknown field"),
    (mutate("spec.template.spec.containers.0.volumeMounts.0.name", "corpse"), "mounts 'corpse'"),
    (mutate("spec.completions", "4"), "int is needed"),
    (mutate("spec.template.spec.volumes.0.persistentVolumeClaim.readOnly", "yes"),
     "bool is needed"),
    (mutate("metadata.name", "Scan_Harness"), "DNS-1123"),
])
def test_the_check_refuses_broken_jobs(jobs, change, message):
    broken = copy.deepcopy(jobs[0])
    change(broken)
    assert any(message in error for error in job_errors(broken)), job_errors(broken)


def script(container: dict) -> str:
    assert container["command"] == ["/bin/sh", "-c"]
    return container["args"][0]


def mounts(container: dict, pod: dict) -> dict[str, tuple[str, bool]]:
    """mountPath -> (claim, read-only) of a container."""
    claims = {v["name"]: v["persistentVolumeClaim"] for v in pod["volumes"]}
    return {m["mountPath"]: (claims[m["name"]]["claimName"],
                             m.get("readOnly", False) or claims[m["name"]].get("readOnly", False))
            for m in container.get("volumeMounts", [])}


def test_the_jobs_agree(jobs):
    scan, merge = jobs
    count = scan["spec"]["completions"]
    assert scan["spec"]["completionMode"] == "Indexed"
    command = script(scan["spec"]["template"]["spec"]["containers"][0])
    assert "--shards %d " % count in command
    merged = script(merge["spec"]["template"]["spec"]["containers"][0])
    assert " ".join("/results/shard-%d" % i for i in range(count)) in merged
    waits = script(merge["spec"]["template"]["spec"]["initContainers"][0])
    assert "for i in %s;" % " ".join(map(str, range(count))) in waits
    # One results claim mounted by every pod of both Jobs; the corpus
    # read-only.
    for job in jobs:
        pod = job["spec"]["template"]["spec"]
        for container in pod.get("initContainers", []) + pod["containers"]:
            seen = mounts(container, pod)
            assert seen["/results"] == ("scan-results", False)
            if "/corpus" in seen:
                assert seen["/corpus"] == ("samples", True)


def pod_run(command: str, folders: dict[str, str], env: dict[str, str]):
    """A pod's script, its mount paths replaced by local folders."""
    for mount, local in folders.items():
        command = re.sub(r"(?<![\w/])%s(?=/|\s|$)" % re.escape(mount), local, command)
    return subprocess.run(["/bin/sh", "-c", command], env=env, capture_output=True, text=True,
                          timeout=300, stdin=subprocess.DEVNULL)


@pytest.mark.skipif(not HARNESS or not ENGINE,
                    reason="SCANHARNESS_TEST_HARNESS and _ENGINE name the builds")
def test_pods_complete_and_merge(jobs, tmp_path):
    harness = install(tmp_path, ENGINE)
    corpus, results = tmp_path / "corpus", tmp_path / "results"
    plant(corpus)
    results.mkdir()
    env = dict(CHILD_ENV, PATH="%s:%s:%s" % (harness.parent, RUNNER.parent,
                                             os.environ.get("PATH", "/usr/bin:/bin")))
    folders = {"/corpus": str(corpus), "/results": str(results)}
    scan, merge = jobs
    pod = scan["spec"]["template"]["spec"]
    command = script(pod["containers"][0]).replace(
        "scanharness-corpus run", "scanharness-corpus run --timeout 3")
    found = 0
    for index in range(scan["spec"]["completions"]):
        done = pod_run(command, folders, dict(env, JOB_COMPLETION_INDEX=str(index)))
        # Crashes found in a share are a result: the pod succeeds.
        assert done.returncode == 0, done.stderr
        assert (results / ("shard-%d.done" % index)).exists()
        found += summary_of(results / ("shard-%d" % index))["crashes"]
    assert found == 3
    pod = merge["spec"]["template"]["spec"]
    assert pod_run(script(pod["initContainers"][0]), folders, env).returncode == 0
    done = pod_run(script(pod["containers"][0]), folders, env)
    assert done.returncode == 0, done.stderr
    single = tmp_path / "single"
    subprocess.run([sys.executable, str(RUNNER), "run", str(corpus), str(single), "--harness",
                    str(harness), "--quiet", "--timeout", "3"], env=CHILD_ENV, check=False)
    assert outcomes(results / "all") == outcomes(single)
    assert summary_of(results / "all") == summary_of(single)
    assert (results / "all" / "report.html").exists()


def test_a_failed_run_fails_the_pod(jobs, tmp_path):
    # A status other than 0 and 1 (here 2, a corpus that is no folder)
    # fails the pod, and no ".done" mark lets the merge start.
    env = dict(CHILD_ENV, PATH="%s:%s" % (RUNNER.parent, os.environ.get("PATH", "/usr/bin")),
               JOB_COMPLETION_INDEX="0")
    command = script(jobs[0]["spec"]["template"]["spec"]["containers"][0])
    done = pod_run(command, {"/corpus": str(tmp_path / "missing"), "/results": str(tmp_path)},
                   env)
    assert done.returncode == 2
    assert not (tmp_path / "shard-0.done").exists()
