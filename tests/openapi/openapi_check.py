"""The service's answers checked against its OpenAPI description.

NBX_OPENAPI names the description with the build settings filled in (the
configured copy of api/openapi.json in the build folder). check_answer() finds
the route of a concrete path, its operation and the response for the status,
checks the headers the response describes and validates the body with the
OpenAPI 3.1 schema validator; a mismatch raises AssertionError naming the
method, the route, the status and the member. Every answer checked is
remembered, so a sweep can list the answers of the description that no call
reached (unreached())."""

import json
import os
import re
import threading
import urllib.parse

from jsonschema.exceptions import best_match
from openapi_schema_validator import OAS31Validator
from openapi_spec_validator import validate as validate_spec
from referencing import Registry
from referencing.jsonschema import DRAFT202012

ENVIRONMENT_VARIABLE = "NBX_OPENAPI"
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
_BASE_URI = "urn:nbx:openapi"
_PARAMETER = re.compile(r"\{[^/{}]+\}")


def _pointer_part(text):
    return text.replace("~", "~0").replace("/", "~1")


class Description:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        left = sorted(set(re.findall(r"@[A-Z][A-Z0-9_]*@", text)))
        if left:
            raise ValueError(f"{path} still holds the placeholders {', '.join(left)}; "
                             f"{ENVIRONMENT_VARIABLE} must name the configured copy")
        self.path = path
        self.document = json.loads(text)
        self._registry = Registry().with_resource(
            _BASE_URI, DRAFT202012.create_resource(self.document))
        self._validators = {}
        self._reached = set()
        self._lock = threading.Lock()
        self._routes = []
        for template in self.document["paths"]:
            pattern = "".join(
                "[^/]+" if _PARAMETER.fullmatch(piece) else re.escape(piece)
                for piece in re.split(r"(\{[^/{}]+\})", template))
            literal = _PARAMETER.sub("", template)
            # The most specific template wins: fewer parameters, then more literal text.
            rank = (len(_PARAMETER.findall(template)), -len(literal))
            self._routes.append((rank, template, re.compile(pattern)))
        self._routes.sort()

    def validate(self):
        """Raises when the document is not a valid OpenAPI description."""
        validate_spec(self.document)

    def resolve(self, node, pointer):
        """The node behind any chain of local $refs, with its JSON pointer."""
        seen = set()
        while isinstance(node, dict) and "$ref" in node:
            target = node["$ref"]
            if not target.startswith("#/") or target in seen:
                raise ValueError(f"unsupported or circular reference {target} at {pointer}")
            seen.add(target)
            pointer = target[1:]
            node = self.document
            for part in pointer[1:].split("/"):
                node = node[part.replace("~1", "/").replace("~0", "~")]
        return node, pointer

    def route(self, path):
        """The path template of the description that `path` (query allowed) reaches, or None."""
        path = urllib.parse.urlsplit(path).path
        for _, template, pattern in self._routes:
            if pattern.fullmatch(path):
                return template
        return None

    def operations(self):
        """Every (template, METHOD, status) the description lists."""
        found = []
        for template in self.document["paths"]:
            item, pointer = self.resolve(self.document["paths"][template],
                                         "/paths/" + _pointer_part(template))
            for method in METHODS:
                if method in item:
                    for status in item[method]["responses"]:
                        found.append((template, method.upper(), status))
        return found

    def reached(self):
        with self._lock:
            return set(self._reached)

    def unreached(self):
        """The described answers that no checked answer reached, as "METHOD route status"."""
        reached = self.reached()
        return [f"{method} {template} {status}" for template, method, status in self.operations()
                if (template, method, status) not in reached]

    def _validator(self, pointer):
        with self._lock:
            validator = self._validators.get(pointer)
            if validator is None:
                validator = OAS31Validator({"$ref": f"{_BASE_URI}#{pointer}"},
                                           registry=self._registry,
                                           format_checker=OAS31Validator.FORMAT_CHECKER)
                self._validators[pointer] = validator
            return validator

    def _check_value(self, where, pointer, value):
        errors = list(self._validator(pointer).iter_errors(value))
        if errors:
            error = best_match(errors)
            raise AssertionError(f"{where}: member {error.json_path}: {error.message}"
                                 + (f" (and {len(errors) - 1} more)" if len(errors) > 1 else ""))

    def check_answer(self, method, path, status, headers, body):
        """Checks one answer of the service: `path` as requested (query allowed), `headers`
        any mapping of header names to values (names in any case), `body` the bytes."""
        method = method.upper()
        template = self.route(path)
        if template is None:
            raise AssertionError(f"{method} {path}: no route of the description matches")
        item, item_pointer = self.resolve(self.document["paths"][template],
                                          "/paths/" + _pointer_part(template))
        where = f"{method} {template}"
        operation = item.get(method.lower())
        if operation is None:
            raise AssertionError(f"{where}: the description has no such operation")
        responses = operation["responses"]
        key = next((k for k in (str(status), f"{status // 100}XX", "default") if k in responses),
                   None)
        if key is None:
            raise AssertionError(f"{where}: status {status} is not described "
                                 f"(described: {', '.join(responses)})")
        with self._lock:
            self._reached.add((template, method, key))
        where = f"{where} {status}"
        answer, pointer = self.resolve(
            responses[key], f"{item_pointer}/{method.lower()}/responses/{key}")

        received = {}
        for name, value in headers.items():
            received.setdefault(name.lower(), value)
        for name, header in answer.get("headers", {}).items():
            header_pointer = f"{pointer}/headers/{_pointer_part(name)}"
            header, header_pointer = self.resolve(header, header_pointer)
            value = received.get(name.lower())
            if value is None:
                if header.get("required"):
                    raise AssertionError(f"{where}: header {name} is missing")
                continue
            self._check_value(f"{where}: header {name}", header_pointer + "/schema", value)

        content_type = received.get("content-type")
        content = answer.get("content")
        if not content:
            if body or content_type is not None:
                raise AssertionError(f"{where}: the description has no body, the answer has "
                                     f"{len(body)} bytes of {content_type}")
            return
        media = next((m for m in content
                      if content_type is not None and _same_media_type(m, content_type)), None)
        if media is None:
            raise AssertionError(f"{where}: Content-Type {content_type}, "
                                 f"described: {', '.join(content)}")
        text = body.decode("utf-8")
        schema_pointer = f"{pointer}/content/{_pointer_part(media)}/schema"
        if "schema" not in content[media]:
            return
        if _is_json(media):
            try:
                value = json.loads(text)
            except ValueError as err:
                raise AssertionError(f"{where}: body is not JSON: {err}") from None
        else:
            value = text
        self._check_value(where, schema_pointer, value)


def _media_parts(text):
    kind, *parameters = (part.strip() for part in text.split(";"))
    return kind.lower(), sorted(p.lower().replace(" ", "") for p in parameters if p)


def _same_media_type(described, received):
    """A described type without parameters takes the received one with any;
    one with parameters must name the same."""
    kind, parameters = _media_parts(described)
    received_kind, received_parameters = _media_parts(received)
    return kind == received_kind and (not parameters or parameters == received_parameters)


def _is_json(media):
    kind = _media_parts(media)[0]
    return kind == "application/json" or kind.endswith("+json")


_description = None
_description_lock = threading.Lock()


def description():
    """The description NBX_OPENAPI names, loaded once."""
    global _description
    with _description_lock:
        if _description is None:
            path = os.environ.get(ENVIRONMENT_VARIABLE)
            if not path:
                raise RuntimeError(f"{ENVIRONMENT_VARIABLE} must name the configured OpenAPI "
                                   f"description (api/openapi.json with the build settings "
                                   f"filled in)")
            _description = Description(path)
        return _description


def check_answer(method, path, status, headers, body):
    """Description.check_answer() of the description NBX_OPENAPI names."""
    description().check_answer(method, path, status, headers, body)


def unreached():
    return description().unreached()
