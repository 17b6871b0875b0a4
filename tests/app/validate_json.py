#!/usr/bin/env python3
"""Validates JSON output of lagunor-update-cli against its schema.

Usage: validate_json.py SCHEMA FILE [--lines]
  --lines: FILE holds one JSON object a line (the update's events); each line
  is validated on its own. Prints one line per problem and exits 1 if any.
"""
import json
import os
import sys

import jsonschema


def validator_for(schema_path):
    folder = os.path.dirname(os.path.abspath(schema_path))
    schemas = {}
    for name in os.listdir(folder):
        if name.endswith(".schema.json"):
            with open(os.path.join(folder, name)) as f:
                schemas[name] = json.load(f)
    schema = schemas[os.path.basename(schema_path)]
    cls = jsonschema.Draft202012Validator
    cls.check_schema(schema)
    try:
        from referencing import Registry, Resource
        registry = Registry().with_resources(
            (name, Resource.from_contents(s)) for name, s in schemas.items())
        return cls(schema, registry=registry)
    except ImportError:
        resolver = jsonschema.RefResolver.from_schema(schema, store=dict(schemas))
        return cls(schema, resolver=resolver)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    validator = validator_for(sys.argv[1])
    with open(sys.argv[2]) as f:
        text = f.read()
    documents = text.splitlines() if "--lines" in sys.argv[3:] else [text]
    problems = 0
    for n, doc in enumerate(documents, 1):
        try:
            value = json.loads(doc)
        except json.JSONDecodeError as e:
            print(f"document {n}: not JSON: {e}")
            problems += 1
            continue
        for error in validator.iter_errors(value):
            print(f"document {n}: {'/'.join(map(str, error.absolute_path))}: {error.message}")
            problems += 1
    if not documents or documents == [""]:
        print("no document")
        problems += 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
