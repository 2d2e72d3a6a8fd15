#!/usr/bin/python3
"""Checks the golden Job and Service objects of the fixtures in tests/objects (which the
plugin's own tests compare its output with, member by member) against the Python Kubernetes
client's models: each object is read as V1Job or V1Service and written back, and must come back
unchanged, so no member has a wrong name or type. Resource quantities are compared as text, as
the models hold them. Also checks the names and label values the API server would refuse.
Exits 0 when every check passed; otherwise prints each failure."""

import glob
import json
import os
import re
import sys

from kubernetes.client import ApiClient

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []

DNS1123_LABEL = re.compile(r"[a-z0-9]([-a-z0-9]*[a-z0-9])?")
DNS1035_LABEL = re.compile(r"[a-z]([-a-z0-9]*[a-z0-9])?")
LABEL_VALUE = re.compile(r"(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?")


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr)


def quantities_as_text(value, path=()):
    """The object with every resource quantity written as text, as the models keep them."""
    if isinstance(value, dict):
        in_resources = len(path) >= 2 and path[-2] == "resources"
        return {k: (str(v) if in_resources and not isinstance(v, (dict, list)) else
                    quantities_as_text(v, path + (k,)))
                for k, v in value.items()}
    if isinstance(value, list):
        return [quantities_as_text(v, path) for v in value]
    return value


def first_difference(a, b, path="$"):
    if type(a) is not type(b):
        return "%s: %r != %r" % (path, a, b)
    if isinstance(a, dict):
        for key in list(a) + [k for k in b if k not in a]:
            if key not in a or key not in b:
                return "%s.%s: only on one side (%r, %r)" % (path, key, a.get(key), b.get(key))
            found = first_difference(a[key], b[key], path + "." + key)
            if found:
                return found
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return "%s: %d elements != %d" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            found = first_difference(x, y, "%s[%d]" % (path, i))
            if found:
                return found
        return None
    return None if a == b else "%s: %r != %r" % (path, a, b)


def round_trip(client, obj, model):
    """None when the object comes back unchanged, else what went wrong."""
    try:
        typed = client._ApiClient__deserialize(json.loads(json.dumps(obj)), model)
        back = client.sanitize_for_serialization(typed)
    except Exception as e:  # a model that refuses the object
        return "%s refused it: %s" % (model, e)
    difference = first_difference(quantities_as_text(obj), back)
    return None if difference is None else "not unchanged through %s: %s" % (model, difference)


def check_round_trip(client, obj, model, where):
    problem = round_trip(client, obj, model)
    check(problem is None, "%s: %s" % (where, problem))


def check_labels(labels, where):
    for key, value in labels.items():
        check(len(value) <= 63 and LABEL_VALUE.fullmatch(value) is not None,
              "%s: label %s has a value the API server refuses: %r" % (where, key, value))


def check_job(job, where):
    prefix = job["metadata"]["generateName"]
    # The API server cuts the prefix to 58 characters and appends five random ones.
    name = prefix[:58] + "abcde"
    check(len(name) <= 63 and DNS1123_LABEL.fullmatch(name) is not None,
          "%s: generateName %r gives an invalid Job name" % (where, prefix))
    check_labels(job["metadata"].get("labels", {}), where + " Job labels")
    check_labels(job["spec"]["template"]["metadata"].get("labels", {}), where + " pod labels")


def check_service(service, where):
    name = service["metadata"]["name"]
    check(len(name) <= 63 and DNS1035_LABEL.fullmatch(name) is not None,
          "%s: Service name %r is refused" % (where, name))
    check_labels(service["metadata"].get("labels", {}), where + " Service labels")


def main():
    client = ApiClient()
    fixtures = sorted(glob.glob(os.path.join(HERE, "objects", "*.json")))
    check(len(fixtures) > 0, "no fixtures found")
    for path in fixtures:
        where = os.path.basename(path)
        with open(path) as f:
            fixture = json.load(f)
        check_round_trip(client, fixture["expectedJob"], "V1Job", where + " Job")
        check_job(fixture["expectedJob"], where)
        if "expectedService" in fixture:
            check_round_trip(client, fixture["expectedService"], "V1Service", where + " Service")
            check_service(fixture["expectedService"], where)

    # The check itself must catch what it is for: planted faults of each kind.
    planted = {
        "mistyped": lambda pod: pod["containers"][0].update(stdin="true"),
        "misnamed": lambda pod: pod["containers"][0].update(workingDirectory="/"),
        "bare secret name": lambda pod: pod.update(volumes=[{
            "name": "v", "cephfs": {"monitors": ["m"], "secretRef": "s"}}]),
    }
    for what, plant in planted.items():
        with open(fixtures[0]) as f:
            bad = json.load(f)["expectedJob"]
        plant(bad["spec"]["template"]["spec"])
        check(round_trip(client, bad, "V1Job") is not None, "self-check: %s not caught" % what)

    if failures:
        print("%d failure(s)" % len(failures), file=sys.stderr)
        return 1
    print("%d fixture(s) checked" % len(fixtures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
