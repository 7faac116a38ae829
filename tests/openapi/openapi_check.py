"""The service's answers checked against its OpenAPI description.

NBX_OPENAPI names the description with the build settings filled in (the
configured copy of api/openapi.json in the build folder). check_answer() finds
the route of a concrete path (an /api/... alias reaches its /api/v1 route), its
operation and the response for the status, checks the headers the response
describes and validates the body with the OpenAPI 3.1 schema validator; a
mismatch raises AssertionError naming the method, the route, the status and the
member. Answers the description states only as rules (other methods, OPTIONS,
paths no route takes) are checked against those rules. Every described answer
checked is remembered, so a sweep can list the answers of the description that
no call reached (unreached())."""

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

# The older /api/... names of the /api/v1 routes, and of the deployments' prefix.
ALIASES = {"/api/health": "/api/v1/health", "/api/catalog": "/api/v1/descriptor",
           "/api/openapi.json": "/api/v1/openapi.json", "/api/devices": "/api/v1/devices",
           "/api/deployments/requirements": "/api/v1/deployments/requirements",
           "/api/deployments": "/api/v1/deployments",
           "/api/deployments/events": "/api/v1/deployments/events"}
ALIAS_PREFIXES = {"/api/deployments/": "/api/v1/deployments/"}
# The routes that answer any method as they answer GET.
ANY_METHOD_ROUTES = frozenset({"/api/v1/health", "/api/v1/descriptor", "/api/v1/devices",
                               "/api/v1/openapi.json", "/"})
# Paths under this prefix that no route takes answer an error body.
_DEPLOYMENT_PREFIX = "/api/v1/deployments/"
_ERROR_SCHEMA = "/components/schemas/Error"
# The data schema of each kind of event in a text/event-stream answer.
EVENT_SCHEMAS = {"snapshot": "/components/schemas/DeploymentList",
                 "record": "/components/schemas/DeploymentChange",
                 "deleted": "/components/schemas/DeploymentRemoved"}
# Every answer carries the headers of the identity refusal.
_HEADERS_OF_EVERY_ANSWER = "/components/responses/IdentityRequired"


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

    @staticmethod
    def canonical(path):
        """`path` without its query, an /api/... alias named by its /api/v1 route."""
        path = urllib.parse.urlsplit(path).path
        if path in ALIASES:
            return ALIASES[path]
        for alias, prefix in ALIAS_PREFIXES.items():
            if path.startswith(alias):
                return prefix + path[len(alias):]
        return path

    def route(self, path):
        """The path template of the description that `path` (query allowed, aliases
        too) reaches, or None."""
        path = self.canonical(path)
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

    def request_errors(self, method, template, body=None, query=None):
        """What the description finds wrong with a request to `template`: its JSON
        body, and its query as a mapping of names to values already read (a number
        as a number); a list of texts, empty when the request is valid."""
        item, item_pointer = self.resolve(self.document["paths"][template],
                                          "/paths/" + _pointer_part(template))
        pointer = f"{item_pointer}/{method.lower()}"
        operation = item[method.lower()]
        errors = []
        if body is not None:
            schema = f"{pointer}/requestBody/content/application~1json/schema"
            errors += [e.message for e in self._validator(schema).iter_errors(body)]
        for index, parameter in enumerate(operation.get("parameters", [])):
            parameter, parameter_pointer = self.resolve(parameter, f"{pointer}/parameters/{index}")
            if parameter["in"] == "query" and parameter["name"] in (query or {}):
                value = query[parameter["name"]]
                errors += [f"{parameter['name']}: {e.message}" for e in
                           self._validator(parameter_pointer + "/schema").iter_errors(value)]
        return errors

    def _check_events(self, where, text):
        """Each complete event of a server-sent event stream: its kind described and
        its data valid for the kind's schema."""
        for block in text.split("\n\n")[:-1]:
            fields = dict(line.split(": ", 1) for line in block.split("\n")
                          if line and not line.startswith(":") and ": " in line)
            if "data" not in fields:
                continue
            kind = fields.get("event", "message")
            if kind not in EVENT_SCHEMAS:
                raise AssertionError(f"{where}: event {kind} is not described")
            if not re.fullmatch(r"[0-9a-f]+-\d+", fields.get("id", "")):
                raise AssertionError(f"{where}: event {kind} has the id {fields.get('id')!r}")
            try:
                value = json.loads(fields["data"])
            except ValueError as err:
                raise AssertionError(f"{where}: event {kind}: data is not JSON: {err}") from None
            self._check_value(f"{where}: event {kind}", EVENT_SCHEMAS[kind], value)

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
        received = {}
        for name, value in headers.items():
            received.setdefault(name.lower(), value)
        template = self.route(path)
        if template is None:
            self._check_unrouted(method, path, status, received, body)
            return
        item, item_pointer = self.resolve(self.document["paths"][template],
                                          "/paths/" + _pointer_part(template))
        where = f"{method} {template}"
        operation = item.get(method.lower())
        if operation is None:
            self._check_other_method(method, template, item, status, received, body)
            return
        responses = operation["responses"]
        key = next((k for k in (str(status), f"{status // 100}XX", "default") if k in responses),
                   None)
        if key is None:
            raise AssertionError(f"{where}: status {status} is not described "
                                 f"(described: {', '.join(responses)})")
        with self._lock:
            self._reached.add((template, method, key))
        answer, pointer = self.resolve(
            responses[key], f"{item_pointer}/{method.lower()}/responses/{key}")
        self._check_headers(f"{where} {status}", answer.get("headers", {}), pointer, received)
        self._check_body(f"{where} {status}", answer, pointer, received, body)

    def _check_other_method(self, method, template, item, status, received, body):
        """A method the route's description leaves to the rules of info.description."""
        where = f"{method} {template}"
        if method == "OPTIONS":
            self._check_rule_answer(where, status, 204, received, body, error_body=False)
        elif template in ANY_METHOD_ROUTES:
            self.check_answer("GET", template, status, received, body)
        elif status == 401 and any("401" in op.get("responses", {})
                                   for name, op in item.items() if name in METHODS):
            self._check_rule_answer(where, status, 401, received, body, error_body=True)
        elif status == 405:
            self._check_rule_answer(where, status, 405, received, body, error_body=False)
        else:
            raise AssertionError(f"{where}: the description has no such operation, and the "
                                 f"answer {status} is not 405")

    def _check_unrouted(self, method, path, status, received, body):
        """A path no described route takes: 404 without a body, or under the deployments'
        prefix an error answer (400 without an id, 401 without identity, 404)."""
        where = f"{method} {path}"
        if method == "OPTIONS":
            self._check_rule_answer(where, status, 204, received, body, error_body=False)
        elif self.canonical(path).startswith(_DEPLOYMENT_PREFIX):
            self._check_rule_answer(where, status, (400, 401, 404), received, body,
                                    error_body=True)
        elif status == 404:
            self._check_rule_answer(where, status, 404, received, body, error_body=False)
        else:
            raise AssertionError(f"{where}: no route of the description matches, and the "
                                 f"answer {status} is not 404")

    def _check_rule_answer(self, where, status, wanted, received, body, error_body):
        """An answer info.description states as a rule: its status, the headers every
        answer carries, and an error body or none."""
        wanted = wanted if isinstance(wanted, tuple) else (wanted,)
        if status not in wanted:
            raise AssertionError(f"{where}: status {status}, the rule gives "
                                 f"{' or '.join(map(str, wanted))}")
        where = f"{where} {status}"
        every, pointer = self.resolve({"$ref": "#" + _HEADERS_OF_EVERY_ANSWER}, "")
        self._check_headers(where, every["headers"], pointer, received)
        answer = ({"content": {"application/json": {"schema": {"$ref": "#" + _ERROR_SCHEMA}}}}
                  if error_body else {})
        self._check_body(where, answer, None, received, body)

    def _check_headers(self, where, described, pointer, received):
        for name, header in described.items():
            header_pointer = f"{pointer}/headers/{_pointer_part(name)}"
            header, header_pointer = self.resolve(header, header_pointer)
            value = received.get(name.lower())
            if value is None:
                if header.get("required"):
                    raise AssertionError(f"{where}: header {name} is missing")
                continue
            self._check_value(f"{where}: header {name}", header_pointer + "/schema", value)

    def _check_body(self, where, answer, pointer, received, body):
        """The body against the answer's content; `pointer` locates the answer in the
        document, None for an answer built here (its schemas are references)."""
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
        schema = content[media].get("schema")
        if schema is None:
            return
        schema_pointer = (f"{pointer}/content/{_pointer_part(media)}/schema" if pointer
                          else schema["$ref"][1:])
        text = body.decode("utf-8")
        if _media_parts(media)[0] == "text/event-stream":
            self._check_events(where, text)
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
