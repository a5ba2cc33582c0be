#!/usr/bin/env python3
"""Checks answers of vorn-webapi serve against its OpenAPI description.

    openapi_check.py DESCRIPTION ANSWERS ERRORS

ANSWERS is a JSON list of {"name", "path", "verb", "status", "type", "body",
"schema"}: "type" the answer's media type ("" without a body), "body" the
answer's JSON (absent for an answer that is not JSON),
"schema" a component the body must also match (optional). ERRORS is the
error table (web/errors.json): each code must be in the description's Code
with the same meaning. Prints each mismatch; exits 1 when there is one.
"""

import json
import sys

import jsonschema

doc = json.load(open(sys.argv[1]))
answers = json.load(open(sys.argv[2]))
errors = json.load(open(sys.argv[3]))["codes"]
resolver = jsonschema.RefResolver.from_schema(doc)
problems = []

for name, schema in doc["components"]["schemas"].items():
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        problems.append(f"components.schemas.{name} is no schema: {e.message}")


def check(what, schema, body):
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
    for error in validator.iter_errors(body):
        problems.append(f"{what}: {error.message} at {list(error.absolute_path)}")


for a in answers:
    where = f'{a["name"]} ({a["verb"].upper()} {a["path"]} {a["status"]})'
    operation = doc["paths"].get(a["path"], {}).get(a["verb"])
    if operation is None:
        problems.append(f"{where}: no such operation")
        continue
    response = operation["responses"].get(str(a["status"]))
    if response is None:
        problems.append(f"{where}: the status is not described")
        continue
    content = response.get("content", {})
    if "body" not in a:
        if content and a["type"] not in content:
            problems.append(f'{where}: answered {a["type"] or "without a body"}, described as {", ".join(content)}')
        if not content and a["type"]:
            problems.append(f'{where}: answered {a["type"]}, described without a body')
        continue
    if "application/json" not in content:
        problems.append(f"{where}: answered JSON, described otherwise")
        continue
    check(where, content["application/json"]["schema"], a["body"])
    if a.get("schema"):
        check(f'{where} as {a["schema"]}', {"$ref": "#/components/schemas/" + a["schema"]}, a["body"])

described = {c["const"]: c["description"] for c in doc["components"]["schemas"]["Code"]["oneOf"]}
for c in errors:
    if described.get(c["code"]) != c["meaning"]:
        problems.append(f'code {c["code"]}: the description says {described.get(c["code"])!r}')
for code in set(described) - {c["code"] for c in errors}:
    problems.append(f"code {code}: described, but not in the error table")

for p in problems:
    print(p)
print(f"{len(answers)} answers checked, {len(problems)} problems")
sys.exit(1 if problems else 0)
