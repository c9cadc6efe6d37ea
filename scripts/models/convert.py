#!/usr/bin/python3
"""Turns the downloaded model files into ONNX graphs that OpenCV 4.6's DNN module reads.

  convert.py tfjs GRAPH.json OUT.onnx      TensorFlow.js graph model (weights beside it) to ONNX
  convert.py rvm GRAPH.json OUT.onnx       the recurrent video matting network's low-resolution
                                           part (in: src, r1i-r4i; out: pha, r1o-r4o), for any
                                           size with sides of 16
  convert.py isnet CHUNKS_DIR resources.json OUT.onnx
                                           joins the fp16 ISNet chunks and makes it fp32

The TensorFlow.js graphs are NHWC; the ONNX graphs are NCHW throughout (input 1 x 3 x H x W), so
OpenCV runs them without transposes. Only the operations these segmentation graphs use are known;
anything else stops the conversion with the operation's name.
"""

import hashlib
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def fail(message):
    sys.stderr.write("convert.py: " + message + "\n")
    sys.exit(1)


# --------------------------------------------------------------------------------------------
# TensorFlow.js graph model to ONNX.

def load_tfjs_weights(graph_path, manifest, allow_bool=False):
    """The weight arrays of the graph, by name, dequantised to their original type."""
    folder = os.path.dirname(graph_path)
    weights = {}
    for group in manifest:
        data = b"".join(open(os.path.join(folder, p), "rb").read() for p in group["paths"])
        offset = 0
        for entry in group["weights"]:
            shape = [int(d) for d in entry["shape"]]
            count = int(np.prod(shape)) if shape else 1
            quant = entry.get("quantization")
            if quant:
                stored = {"float16": np.float16, "uint8": np.uint8, "uint16": np.uint16}[quant["dtype"]]
                raw = np.frombuffer(data, dtype=stored, count=count, offset=offset)
                offset += raw.nbytes
                if quant["dtype"] == "float16":
                    values = raw.astype(np.float32)
                else:
                    values = raw.astype(np.float32) * quant["scale"] + quant["min"]
            else:
                kinds = {"float32": np.float32, "int32": np.int32}
                if allow_bool:
                    kinds["bool"] = np.bool_
                stored = kinds[entry["dtype"]]
                values = np.frombuffer(data, dtype=stored, count=count, offset=offset)
                offset += values.nbytes
            weights[entry["name"]] = values.reshape(shape)
        if offset != len(data):
            fail("weights of %s do not fill their files" % graph_path)
    return weights


def attr_ints(node, name):
    return [int(i) for i in node.get("attr", {}).get(name, {}).get("list", {}).get("i", [])]


def attr_str(node, name):
    import base64
    s = node.get("attr", {}).get(name, {}).get("s")
    return base64.b64decode(s).decode() if s else ""


def attr_bool(node, name):
    return bool(node.get("attr", {}).get(name, {}).get("b", False))


def same_pads(size, kernel, stride, dilation=1):
    """TensorFlow's SAME padding along one axis: (output size, pad before, pad after)."""
    out = -(-size // stride)
    total = max((out - 1) * stride + (kernel - 1) * dilation + 1 - size, 0)
    return out, total // 2, total - total // 2


class TfjsConverter:
    def __init__(self, graph_path):
        model = json.load(open(graph_path))
        if model.get("format") != "graph-model":
            fail("%s is not a TensorFlow.js graph model" % graph_path)
        self.nodes = model["modelTopology"]["node"]
        self.weights = load_tfjs_weights(graph_path, model["weightsManifest"])
        self.outputs = [v["name"].split(":")[0] for v in model["signature"]["outputs"].values()]
        self.onnx_nodes = []
        self.initializers = []
        self.shapes = {}   # TensorFlow (NHWC) shape of every tensor
        self.consts = {}   # constant arrays by name
        self.counter = 0

    def fresh(self, base):
        self.counter += 1
        return "%s__%d" % (base, self.counter)

    def initializer(self, base, array):
        name = self.fresh(base)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def emit(self, op, inputs, outputs, **attrs):
        self.onnx_nodes.append(helper.make_node(op, inputs, outputs, name=self.fresh(op), **attrs))

    def operand(self, name, like):
        """An ONNX input for a tensor or constant used beside a tensor of NHWC shape `like`."""
        if name not in self.consts:
            return name
        value = self.consts[name].astype(np.float32)
        if len(like) == 4 and value.ndim == 1 and value.size > 1:
            value = value.reshape(-1, 1, 1)        # per-channel constant, NCHW broadcast
        elif len(like) == 4 and value.ndim == 4:
            value = value.transpose(0, 3, 1, 2)
        return self.initializer(name, value)

    def convert(self):
        for node in self.nodes:
            name, op = node["name"], node["op"]
            inputs = [i.split(":")[0] for i in node.get("input", [])]
            handler = getattr(self, "op_" + op, None)
            if handler is None:
                fail("operation %s (%s) is not supported" % (op, name))
            handler(node, name, inputs)

        graph_inputs = [helper.make_tensor_value_info(self.input_name, TensorProto.FLOAT, self.input_shape)]
        graph_outputs = []
        for out in self.outputs:
            s = self.shapes[out]
            graph_outputs.append(helper.make_tensor_value_info(out, TensorProto.FLOAT, [s[0], s[3], s[1], s[2]]))
        graph = helper.make_graph(self.onnx_nodes, "converted", graph_inputs, graph_outputs, self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="quorvel-convert")
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model

    # Each handler records the NHWC shape of its output and emits NCHW ONNX nodes.
    def op_Const(self, node, name, inputs):
        self.consts[name] = self.weights[name]

    def op_Placeholder(self, node, name, inputs):
        dims = [int(d["size"]) for d in node["attr"]["shape"]["shape"]["dim"]]
        self.shapes[name] = dims
        self.input_name = name
        self.input_shape = [dims[0], dims[3], dims[1], dims[2]]

    def conv_like(self, node, name, x, weight, depthwise):
        n, h, w, c = self.shapes[x]
        kh, kw = weight.shape[0], weight.shape[1]
        strides = attr_ints(node, "strides") or [1, 1, 1, 1]
        dil = attr_ints(node, "dilations") or [1, 1, 1, 1]
        if attr_str(node, "data_format") not in ("", "NHWC"):
            fail("%s: only NHWC graphs are supported" % name)
        if attr_str(node, "padding") == "SAME":
            oh, pt, pb = same_pads(h, kh, strides[1], dil[1])
            ow, pl, pr = same_pads(w, kw, strides[2], dil[2])
        elif attr_str(node, "padding") == "VALID":
            pt = pb = pl = pr = 0
            oh = (h - (kh - 1) * dil[1] - 1) // strides[1] + 1
            ow = (w - (kw - 1) * dil[2] - 1) // strides[2] + 1
        else:
            fail("%s: padding %s is not supported" % (name, attr_str(node, "padding")))
        if depthwise:
            mult = weight.shape[3]
            onnx_w = weight.transpose(2, 3, 0, 1).reshape(c * mult, 1, kh, kw)
            group, oc = c, c * mult
        else:
            onnx_w = weight.transpose(3, 2, 0, 1)
            group, oc = 1, weight.shape[3]
        wname = self.initializer(name + "_w", onnx_w.astype(np.float32))
        self.emit("Conv", [x, wname], [name], kernel_shape=[kh, kw], strides=strides[1:3],
                  dilations=dil[1:3], pads=[pt, pl, pb, pr], group=group)
        self.shapes[name] = [n, oh, ow, oc]

    def op_Conv2D(self, node, name, inputs):
        self.conv_like(node, name, inputs[0], self.consts[inputs[1]], depthwise=False)

    def op_DepthwiseConv2dNative(self, node, name, inputs):
        self.conv_like(node, name, inputs[0], self.consts[inputs[1]], depthwise=True)

    def op_Conv2DBackpropInput(self, node, name, inputs):
        out_nhwc = [int(v) for v in self.consts[inputs[0]]]
        weight = self.consts[inputs[1]]           # kh, kw, out channels, in channels
        x = inputs[2]
        _, h, w, _ = self.shapes[x]
        kh, kw = weight.shape[0], weight.shape[1]
        strides = attr_ints(node, "strides")
        pads = []
        for size, out, k, s in ((h, out_nhwc[1], kh, strides[1]), (w, out_nhwc[2], kw, strides[2])):
            total = max((size - 1) * s + k - out, 0)
            pads.append((total // 2, total - total // 2))
        wname = self.initializer(name + "_w", weight.transpose(3, 2, 0, 1).astype(np.float32))
        self.emit("ConvTranspose", [x, wname], [name], kernel_shape=[kh, kw], strides=strides[1:3],
                  pads=[pads[0][0], pads[1][0], pads[0][1], pads[1][1]],
                  output_shape=[out_nhwc[1], out_nhwc[2]])
        self.shapes[name] = out_nhwc

    def elementwise(self, onnx_op, name, inputs):
        tensors = [i for i in inputs if i not in self.consts]
        like = max((self.shapes[t] for t in tensors), key=len)
        operands = [self.operand(i, like) for i in inputs]
        self.emit(onnx_op, operands, [name])
        self.shapes[name] = list(like)

    def op_Add(self, node, name, inputs):
        self.elementwise("Add", name, inputs)

    op_AddV2 = op_Add
    op_BiasAdd = op_Add

    def op_Mul(self, node, name, inputs):
        self.elementwise("Mul", name, inputs)

    def op_AddN(self, node, name, inputs):
        self.elementwise("Sum", name, inputs)

    def unary(self, onnx_op, name, inputs, **attrs):
        self.emit(onnx_op, [inputs[0]], [name], **attrs)
        self.shapes[name] = list(self.shapes[inputs[0]])

    def op_Relu(self, node, name, inputs):
        self.unary("Relu", name, inputs)

    def op_Sigmoid(self, node, name, inputs):
        self.unary("Sigmoid", name, inputs)

    def op_Relu6(self, node, name, inputs):
        # min(max(x, 0), 6) = relu(x) − relu(x − 6): OpenCV 4.6 reads Clip only with the
        # attributes of opset 10, and Min not with a constant.
        x = inputs[0]
        low, shifted, high = self.fresh(name + "_relu"), self.fresh(name + "_shift"), self.fresh(name + "_over")
        minus_six = self.initializer(name + "_minus6", np.array(-6, dtype=np.float32))
        self.emit("Relu", [x], [low])
        self.emit("Add", [x, minus_six], [shifted])
        self.emit("Relu", [shifted], [high])
        self.emit("Sub", [low, high], [name])
        self.shapes[name] = list(self.shapes[x])

    def op_AvgPool(self, node, name, inputs):
        n, h, w, c = self.shapes[inputs[0]]
        k = attr_ints(node, "ksize")
        s = attr_ints(node, "strides")
        if attr_str(node, "padding") == "VALID":
            oh, ow, pads = (h - k[1]) // s[1] + 1, (w - k[2]) // s[2] + 1, [0, 0, 0, 0]
        else:
            oh, pt, pb = same_pads(h, k[1], s[1])
            ow, pl, pr = same_pads(w, k[2], s[2])
            pads = [pt, pl, pb, pr]
        self.emit("AveragePool", [inputs[0]], [name], kernel_shape=k[1:3], strides=s[1:3], pads=pads,
                  count_include_pad=0)
        self.shapes[name] = [n, oh, ow, c]

    def op_ResizeBilinear(self, node, name, inputs):
        n, h, w, c = self.shapes[inputs[0]]
        oh, ow = [int(v) for v in self.consts[inputs[1]]]
        if attr_bool(node, "align_corners"):
            mode = "align_corners"
        elif attr_bool(node, "half_pixel_centers"):
            mode = "half_pixel"
        else:
            mode = "asymmetric"
        roi = self.initializer(name + "_roi", np.zeros(0, dtype=np.float32))
        scales = self.initializer(name + "_scales", np.array([1, 1, oh / h, ow / w], dtype=np.float32))
        self.emit("Resize", [inputs[0], roi, scales], [name], mode="linear",
                  coordinate_transformation_mode=mode)
        self.shapes[name] = [n, oh, ow, c]

    def op_ConcatV2(self, node, name, inputs):
        axis = int(self.consts[inputs[-1]])
        parts = inputs[:-1]
        like = self.shapes[parts[0]]
        if axis < 0:
            axis += len(like)
        onnx_axis = {0: 0, 1: 2, 2: 3, 3: 1}[axis] if len(like) == 4 else axis
        self.emit("Concat", [self.operand(p, like) for p in parts], [name], axis=onnx_axis)
        shape = list(like)
        shape[axis] = sum(self.shapes[p][axis] for p in parts)
        self.shapes[name] = shape

    def op_Reshape(self, node, name, inputs):
        src = self.shapes[inputs[0]]
        target = [int(v) for v in self.consts[inputs[1]]]
        total = int(np.prod(src))
        if -1 in target:
            known = int(np.prod([t for t in target if t != -1]))
            target[target.index(-1)] = total // known
        if len(src) == 4 and (src[1] != 1 or src[2] != 1) and len(target) != 4:
            fail("%s: reshape of a spatial tensor is not supported" % name)
        onnx_target = [target[0], target[3], target[1], target[2]] if len(target) == 4 else target
        shape_name = self.initializer(name + "_shape", np.array(onnx_target, dtype=np.int64))
        self.emit("Reshape", [inputs[0], shape_name], [name])
        self.shapes[name] = target

    def op_MatMul(self, node, name, inputs):
        if attr_bool(node, "transpose_a") or attr_bool(node, "transpose_b"):
            fail("%s: transposed MatMul is not supported" % name)
        a, b = inputs
        weight = self.initializer(b, self.consts[b].astype(np.float32))
        self.emit("MatMul", [a, weight], [name])
        self.shapes[name] = [self.shapes[a][0], self.consts[b].shape[1]]


# --------------------------------------------------------------------------------------------
# The recurrent video matting network: a TensorFlow.js graph with control flow (Switch/Merge on
# the downsample ratio) and shape arithmetic feeding its resizes, crops and dilated convolutions.
# It is converted for a ratio of 1, that is the low-resolution network alone: the caller gives it
# the frame already reduced and refines the alpha to the frame's size itself. Shapes are worked out
# at a reference size; every size-dependent value that survives (resize sizes) becomes a scale,
# and crops and broadcasts that keep the whole tensor at the reference size go, so the graph runs
# at any size whose sides are multiples of 16.

RVM_OPSET = 14            # HardSwish
RVM_REFERENCE = (288, 512)
RVM_STATES = (("r1i", "r1o", 2, 16), ("r2i", "r2o", 4, 20), ("r3i", "r3o", 8, 40), ("r4i", "r4o", 16, 64))

NHWC_TO_NCHW_AXIS = {0: 0, 1: 2, 2: 3, 3: 1}


class Tensor:
    """A value computed by the ONNX graph: its ONNX name, its NHWC shape and, for the patterns
    folded into single operations, what it was made of."""

    def __init__(self, name, shape, made_of=None):
        self.name, self.shape, self.made_of = name, list(shape), made_of


DEAD = object()   # the output of a branch not taken


def decoded_list(node, name):
    import base64
    return [base64.b64decode(v).decode() for v in node.get("attr", {}).get(name, {}).get("list", {}).get("s", [])]


class RvmConverter:
    def __init__(self, graph_path):
        model = json.load(open(graph_path))
        if model.get("format") != "graph-model":
            fail("%s is not a TensorFlow.js graph model" % graph_path)
        self.nodes = {n["name"]: n for n in model["modelTopology"]["node"]}
        weights = load_tfjs_weights(graph_path, model["weightsManifest"], allow_bool=True)
        self.values = {}
        for name, node in self.nodes.items():
            if node["op"] == "Const":
                self.values[name + ":0"] = weights[name]
        self.outputs = {key: value["name"] for key, value in model["signature"]["outputs"].items()}
        self.onnx_nodes, self.initializers, self.counter = [], [], 0

    def fresh(self, base):
        self.counter += 1
        return "%s__%d" % (base.split("/")[-1], self.counter)

    def initializer(self, base, array):
        name = self.fresh(base)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def emit(self, op, inputs, shape, made_of=None, **attrs):
        out = self.fresh(op)
        self.onnx_nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return Tensor(out, shape, made_of)

    def order(self):
        """The nodes in an order where every data input comes first."""
        done, order = set(), []
        for start in self.nodes:
            stack = [(start, False)]
            while stack:
                name, expanded = stack.pop()
                if name in done:
                    continue
                if expanded:
                    done.add(name)
                    order.append(self.nodes[name])
                    continue
                stack.append((name, True))
                for i in self.nodes[name].get("input", []):
                    if not i.startswith("^"):
                        base = i.split(":")[0]
                        if base not in done:
                            stack.append((base, False))
        return order

    def convert(self):
        h, w = RVM_REFERENCE
        graph_inputs = [helper.make_tensor_value_info("src", TensorProto.FLOAT, [1, 3, h, w])]
        self.values["src:0"] = Tensor("src", [1, h, w, 3])
        self.values["downsample_ratio:0"] = np.array(1.0, dtype=np.float32)
        for name, _, factor, channels in RVM_STATES:
            shape = [1, h // factor, w // factor, channels]
            graph_inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels] + shape[1:3]))
            self.values[name + ":0"] = Tensor(name, shape)
        for node in self.order():
            if node["op"] in ("Const", "Placeholder", "NoOp"):
                continue
            inputs = [self.value_of(i) for i in node.get("input", []) if not i.startswith("^")]
            handler = getattr(self, "op_" + node["op"], None)
            if handler is None:
                fail("operation %s (%s) is not supported" % (node["op"], node["name"]))
            if node["op"] != "Merge" and any(v is DEAD for v in inputs):
                results = [DEAD, DEAD]
            else:
                results = handler(node, inputs)
                if not isinstance(results, list):
                    results = [results]
            for k, r in enumerate(results):
                self.values["%s:%d" % (node["name"], k)] = r

        graph_outputs = []
        for key, source in [("pha", self.outputs["pha"])] + [(o, self.outputs[o]) for _, o, _, _ in RVM_STATES]:
            t = self.values[source]
            if not isinstance(t, Tensor):
                fail("output %s is not computed by the graph" % key)
            self.onnx_nodes.append(helper.make_node("Identity", [t.name], [key], name=key))
            n, hh, ww, c = t.shape
            graph_outputs.append(helper.make_tensor_value_info(key, TensorProto.FLOAT, [n, c, hh, ww]))
        graph = helper.make_graph(self.onnx_nodes, "rvm", graph_inputs, graph_outputs, self.initializers)
        prune_dead_nodes(graph)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", RVM_OPSET)],
                                  producer_name="quorvel-convert")
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model

    def value_of(self, ref):
        name = ref if ":" in ref else ref + ":0"
        if name not in self.values:
            fail("no value for %s" % name)
        return self.values[name]

    # Operands ------------------------------------------------------------------------------

    def operand(self, value, like):
        """An ONNX input for a tensor, or for a constant used beside a tensor of NHWC shape `like`."""
        if isinstance(value, Tensor):
            return value.name
        value = np.asarray(value, dtype=np.float32)
        if len(like) == 4 and value.ndim == 1 and value.size > 1:
            value = value.reshape(-1, 1, 1)
        elif len(like) == 4 and value.ndim == 4:
            value = value.transpose(0, 3, 1, 2)
        return self.initializer("const", value)

    @staticmethod
    def scalar(value):
        if isinstance(value, Tensor):
            return None
        value = np.asarray(value)
        return float(value.reshape(-1)[0]) if value.size == 1 else None

    # Control flow and shape arithmetic -------------------------------------------------------

    def op_Identity(self, node, inputs):
        return inputs[0]

    def op_Switch(self, node, inputs):
        data, pred = inputs
        if isinstance(pred, Tensor):
            fail("%s: the branch depends on the picture" % node["name"])
        return [DEAD, data] if bool(np.asarray(pred).reshape(-1)[0]) else [data, DEAD]

    def op_Merge(self, node, inputs):
        # Folding left some pivots as constants on both sides; those only order the graph.
        live = [v for v in inputs if v is not DEAD]
        tensors = [v for v in live if isinstance(v, Tensor)]
        if len(tensors) > 1 or not live:
            fail("%s: %d live inputs" % (node["name"], len(live)))
        chosen = tensors[0] if tensors else live[0]
        return [chosen, np.array(next(k for k, v in enumerate(inputs) if v is chosen), dtype=np.int32)]

    def op_Shape(self, node, inputs):
        return np.array(inputs[0].shape if isinstance(inputs[0], Tensor) else np.shape(inputs[0]), dtype=np.int32)

    def constant(self, node, inputs, fn):
        if any(isinstance(v, Tensor) for v in inputs):
            fail("%s: %s of a picture tensor is not supported" % (node["name"], node["op"]))
        return fn(*[np.asarray(v) for v in inputs])

    def op_Equal(self, node, inputs):
        return self.constant(node, inputs, np.equal)

    def op_Squeeze(self, node, inputs):
        return self.constant(node, inputs, np.squeeze)

    def op_Cast(self, node, inputs):
        target = node["attr"]["DstT"]["type"]
        kind = {"DT_FLOAT": np.float32, "DT_INT32": np.int32, "DT_BOOL": np.bool_}[target]
        return self.constant(node, inputs, lambda v: v.astype(kind))

    def op_FloorMod(self, node, inputs):
        return self.constant(node, inputs, np.mod)

    def op_Pack(self, node, inputs):
        axis = int(node.get("attr", {}).get("axis", {}).get("i", 0))
        return self.constant(node, inputs, lambda *v: np.stack(v, axis=axis))

    def op_StridedSlice(self, node, inputs):
        def attr(name):
            return int(node.get("attr", {}).get(name, {}).get("i", 0))
        if attr("ellipsis_mask") or attr("new_axis_mask"):
            fail("%s: strided slice masks are not supported" % node["name"])

        def slice_of(value, begin, end, strides):
            index = []
            for k in range(len(begin)):
                b = None if attr("begin_mask") >> k & 1 else int(begin[k])
                e = None if attr("end_mask") >> k & 1 else int(end[k])
                if attr("shrink_axis_mask") >> k & 1:
                    index.append(int(begin[k]))
                else:
                    index.append(slice(b, e, int(strides[k])))
            return np.asarray(value[tuple(index)])
        return self.constant(node, inputs, slice_of)

    # Picture operations ----------------------------------------------------------------------

    def convolution(self, node, x, weight, bias, depthwise):
        pads = [0, 0, 0, 0]
        if x.made_of and x.made_of[0] == "pad":
            x, pads = x.made_of[1], list(x.made_of[2])
        n, h, w, c = x.shape
        kh, kw = weight.shape[0], weight.shape[1]
        strides = attr_ints(node, "strides") or [1, 1, 1, 1]
        dil = attr_ints(node, "dilations") or [1, 1, 1, 1]
        padding = attr_str(node, "padding")
        if padding == "SAME":
            _, pt, pb = same_pads(h, kh, strides[1], dil[1])
            _, pl, pr = same_pads(w, kw, strides[2], dil[2])
            pads = [pads[0] + pt, pads[1] + pl, pads[2] + pb, pads[3] + pr]
        elif padding != "VALID":
            fail("%s: padding %s is not supported" % (node["name"], padding))
        if depthwise:
            mult = weight.shape[3]
            onnx_w, group, oc = weight.transpose(2, 3, 0, 1).reshape(c * mult, 1, kh, kw), c, c * mult
        else:
            onnx_w, group, oc = weight.transpose(3, 2, 0, 1), 1, weight.shape[3]
        ins = [x.name, self.initializer("w", onnx_w.astype(np.float32))]
        if bias is not None:
            ins.append(self.initializer("b", np.asarray(bias, dtype=np.float32).reshape(-1)))
        oh = (h + pads[0] + pads[2] - (kh - 1) * dil[1] - 1) // strides[1] + 1
        ow = (w + pads[1] + pads[3] - (kw - 1) * dil[2] - 1) // strides[2] + 1
        out = self.emit("Conv", ins, [n, oh, ow, oc], kernel_shape=[kh, kw], strides=strides[1:3],
                        dilations=dil[1:3], pads=pads, group=group)
        fused = decoded_list(node, "fused_ops")
        if fused not in ([], ["BiasAdd"], ["BiasAdd", "Relu"]):
            fail("%s: fused operations %s are not supported" % (node["name"], fused))
        if "Relu" in fused:
            out = self.emit("Relu", [out.name], out.shape)
        return out

    def op__FusedConv2D(self, node, inputs):
        return self.convolution(node, inputs[0], inputs[1], inputs[2], depthwise=False)

    def op_FusedDepthwiseConv2dNative(self, node, inputs):
        return self.convolution(node, inputs[0], inputs[1], inputs[2], depthwise=True)

    def op_DepthwiseConv2dNative(self, node, inputs):
        x = inputs[0]
        if x.made_of and x.made_of[0] == "space_to_batch":
            # SpaceToBatchND → depthwise conv → BatchToSpaceND is a dilated depthwise conv; the
            # crop that follows takes off what the extra padding added.
            _, source, block, extra = x.made_of
            node = dict(node, attr=dict(node.get("attr", {}),
                                        dilations={"list": {"i": ["1", str(block), str(block), "1"]}}))
            out = self.convolution(node, source, inputs[1], None, depthwise=True)
            return Tensor(out.name, out.shape, ("dilated", out, extra, block))
        return self.convolution(node, x, inputs[1], None, depthwise=True)

    def op_Conv2D(self, node, inputs):
        return self.convolution(node, inputs[0], inputs[1], None, depthwise=False)

    def op_Pad(self, node, inputs):
        x, pads = inputs
        pads = np.asarray(pads)
        if pads[0].any() or pads[3].any():
            fail("%s: padding outside the picture's sides" % node["name"])
        n, h, w, c = x.shape
        shape = [n, h + pads[1][0] + pads[1][1], w + pads[2][0] + pads[2][1], c]
        ins = [x.name, self.initializer("pads", np.array([0, 0, pads[1][0], pads[2][0], 0, 0, pads[1][1],
                                                           pads[2][1]], dtype=np.int64))]
        out = self.emit("Pad", ins, shape)
        # Convolutions take the padding themselves; the Pad node is left for any other reader.
        out.made_of = ("pad", x, [int(pads[1][0]), int(pads[2][0]), int(pads[1][1]), int(pads[2][1])])
        return out

    def op_SpaceToBatchND(self, node, inputs):
        x, block, paddings = inputs
        block = [int(b) for b in np.asarray(block).reshape(-1)]
        if block[0] != block[1]:
            fail("%s: unequal blocks" % node["name"])
        paddings = np.asarray(paddings)
        if paddings[:, 0].any():
            fail("%s: padding before the picture" % node["name"])
        n, h, w, c = x.shape
        return Tensor(x.name, [n * block[0] * block[1], (h + paddings[0][1]) // block[0],
                               (w + paddings[1][1]) // block[1], c],
                      ("space_to_batch", x, block[0], [int(paddings[0][1]), int(paddings[1][1])]))

    def op_BatchToSpaceND(self, node, inputs):
        x, block, crops = inputs
        if not (x.made_of and x.made_of[0] == "dilated"):
            fail("%s: BatchToSpaceND without its SpaceToBatchND" % node["name"])
        _, out, extra, _ = x.made_of
        crops = np.asarray(crops)
        if crops[:, 0].any() or [int(crops[0][1]), int(crops[1][1])] != extra:
            fail("%s: crops that do not undo the padding" % node["name"])
        return out

    def elementwise(self, onnx_op, inputs, made_of=None):
        tensors = [v for v in inputs if isinstance(v, Tensor)]
        if not tensors:
            return {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide,
                    "Min": np.minimum, "Max": np.maximum}[onnx_op](*[np.asarray(v) for v in inputs])
        like = list(np.broadcast_shapes(*[tuple(t.shape) for t in tensors]))
        return self.emit(onnx_op, [self.operand(v, like) for v in inputs], like, made_of)

    def op_AddV2(self, node, inputs):
        a, b = inputs
        for x, k in ((a, b), (b, a)):
            if isinstance(x, Tensor) and self.scalar(k) == 3.0:
                return self.elementwise("Add", inputs, ("plus3", x))
        return self.elementwise("Add", inputs)

    op_Add = op_AddV2

    def op_Sub(self, node, inputs):
        return self.elementwise("Sub", inputs)

    def op_RealDiv(self, node, inputs):
        return self.elementwise("Div", inputs)

    def op_Square(self, node, inputs):
        return self.elementwise("Mul", [inputs[0], inputs[0]])

    def op_Mul(self, node, inputs):
        a, b = inputs
        for x, k in ((a, b), (b, a)):
            if not isinstance(x, Tensor):
                continue
            if abs((self.scalar(k) or 0) - 1 / 6) < 1e-6:
                if x.made_of and x.made_of[0] == "relu6" and x.made_of[1].made_of and \
                        x.made_of[1].made_of[0] == "plus3":
                    z = x.made_of[1].made_of[1]   # relu6(z + 3) / 6
                    return self.emit("HardSigmoid", [z.name], z.shape, alpha=1 / 6, beta=0.5)
                return self.elementwise("Mul", inputs, ("sixth", x))
        if isinstance(a, Tensor) and isinstance(b, Tensor):
            for r, s in ((a, b), (b, a)):
                if r.made_of and r.made_of[0] == "relu6" and r.made_of[1].made_of and \
                        r.made_of[1].made_of[0] == "plus3" and s.made_of and s.made_of[0] == "sixth" and \
                        s.made_of[1] is r.made_of[1].made_of[1]:
                    z = s.made_of[1]      # z · relu6(z + 3) / 6
                    return self.emit("HardSwish", [z.name], z.shape)
        return self.elementwise("Mul", inputs)

    def op_Minimum(self, node, inputs):
        return self.bound(node, inputs, upper=True)

    def op_Maximum(self, node, inputs):
        return self.bound(node, inputs, upper=False)

    def bound(self, node, inputs, upper):
        # min(x, k) = k − relu(k − x) and max(x, k) = k + relu(x − k): OpenCV 4.6 reads neither
        # Min/Max with a constant nor Clip's later forms.
        x, k = inputs
        if isinstance(k, Tensor):
            x, k = k, x
        if isinstance(k, Tensor) or self.scalar(k) is None:
            fail("%s: only bounds by a constant are supported" % node["name"])
        kk = self.initializer("bound", np.array(self.scalar(k), dtype=np.float32))
        d = self.emit("Sub", [kk, x.name] if upper else [x.name, kk], x.shape)
        r = self.emit("Relu", [d.name], x.shape)
        return self.emit("Sub" if upper else "Add", [kk, r.name], x.shape)

    def op_Relu6(self, node, inputs):
        x = inputs[0]
        six = self.initializer("six", np.array(6, dtype=np.float32))
        low = self.emit("Relu", [x.name], x.shape)
        shifted = self.emit("Sub", [x.name, six], x.shape)
        high = self.emit("Relu", [shifted.name], x.shape)
        return self.emit("Sub", [low.name, high.name], x.shape, ("relu6", x))

    def op_Relu(self, node, inputs):
        return self.emit("Relu", [inputs[0].name], inputs[0].shape)

    def op_Sigmoid(self, node, inputs):
        return self.emit("Sigmoid", [inputs[0].name], inputs[0].shape)

    def op_Tanh(self, node, inputs):
        return self.emit("Tanh", [inputs[0].name], inputs[0].shape)

    def op_Mean(self, node, inputs):
        x, axes = inputs
        axes = sorted(int(a) % 4 for a in np.asarray(axes).reshape(-1))
        if not attr_bool(node, "keep_dims"):
            fail("%s: a mean that drops axes is not supported" % node["name"])
        n, h, w, c = x.shape
        if axes == [1, 2]:
            return self.emit("GlobalAveragePool", [x.name], [n, 1, 1, c])
        if axes == [3]:
            weight = self.initializer("mean", np.full((1, c, 1, 1), 1.0 / c, dtype=np.float32))
            return self.emit("Conv", [x.name, weight], [n, h, w, 1], kernel_shape=[1, 1])
        fail("%s: a mean over axes %s is not supported" % (node["name"], axes))

    def op_AvgPool(self, node, inputs):
        x = inputs[0]
        n, h, w, c = x.shape
        k, s = attr_ints(node, "ksize"), attr_ints(node, "strides")
        if attr_str(node, "padding") == "VALID":
            oh, ow, pads = (h - k[1]) // s[1] + 1, (w - k[2]) // s[2] + 1, [0, 0, 0, 0]
        else:
            oh, pt, pb = same_pads(h, k[1], s[1])
            ow, pl, pr = same_pads(w, k[2], s[2])
            pads = [pt, pl, pb, pr]
        return self.emit("AveragePool", [x.name], [n, oh, ow, c], kernel_shape=k[1:3], strides=s[1:3],
                         pads=pads, count_include_pad=0)

    def op_ResizeBilinear(self, node, inputs):
        x, size = inputs
        n, h, w, c = x.shape
        oh, ow = [int(v) for v in np.asarray(size).reshape(-1)]
        if not attr_bool(node, "half_pixel_centers") or attr_bool(node, "align_corners"):
            fail("%s: only half-pixel resizes are supported" % node["name"])
        roi = self.initializer("roi", np.zeros(0, dtype=np.float32))
        scales = self.initializer("scales", np.array([1, 1, oh / h, ow / w], dtype=np.float32))
        return self.emit("Resize", [x.name, roi, scales], [n, oh, ow, c], mode="linear",
                         coordinate_transformation_mode="half_pixel")

    def op_Slice(self, node, inputs):
        x, begin, size = inputs
        begin, size = np.asarray(begin).reshape(-1), np.asarray(size).reshape(-1)
        whole = [s if s >= 0 else d - b for s, d, b in zip(size, x.shape, begin)]
        if begin.any() or whole != list(x.shape):
            fail("%s: a crop inside the picture (a side of the reference size is not a multiple of 16)" %
                 node["name"])
        return x

    def op_BroadcastTo(self, node, inputs):
        # The state meets a shape folded to ones but for the channels; a state of the feature's
        # full shape passes unchanged.
        x, shape = inputs
        target = [int(v) for v in np.asarray(shape).reshape(-1)]
        if list(np.broadcast_shapes(tuple(x.shape), tuple(target))) != list(x.shape):
            fail("%s: the state has the wrong shape" % node["name"])
        return x

    def op_ConcatV2(self, node, inputs):
        parts, axis = inputs[:-1], int(np.asarray(inputs[-1])) % 4
        like = next(p.shape for p in parts if isinstance(p, Tensor))
        shape = list(like)
        shape[axis] = sum((p.shape if isinstance(p, Tensor) else np.shape(p))[axis] for p in parts)
        return self.emit("Concat", [self.operand(p, like) for p in parts], shape, axis=NHWC_TO_NCHW_AXIS[axis])

    def split(self, node, x, axis, sizes):
        axis = int(axis) % 4
        outs, start = [], 0
        for size in sizes:
            shape = list(x.shape)
            shape[axis] = size
            starts = self.initializer("starts", np.array([start], dtype=np.int64))
            ends = self.initializer("ends", np.array([start + size], dtype=np.int64))
            axes = self.initializer("axes", np.array([NHWC_TO_NCHW_AXIS[axis]], dtype=np.int64))
            outs.append(self.emit("Slice", [x.name, starts, ends, axes], shape))
            start += size
        return outs

    def op_Split(self, node, inputs):
        axis, x = inputs
        parts = int(node["attr"]["num_split"]["i"])
        return self.split(node, x, np.asarray(axis), [x.shape[int(axis) % 4] // parts] * parts)

    def op_SplitV(self, node, inputs):
        x, sizes, axis = inputs
        sizes = [int(s) for s in np.asarray(sizes).reshape(-1)]
        if -1 in sizes:
            sizes[sizes.index(-1)] = x.shape[int(axis) % 4] - (sum(sizes) + 1)
        return self.split(node, x, np.asarray(axis), sizes)


# --------------------------------------------------------------------------------------------
# ISNet: the fp16 graph with Cast nodes around every resize; OpenCV 4.6 reads neither fp16 nor
# the shape arithmetic that feeds the resizes, so both go.

def join_chunks(chunk_dir, resources_path, key):
    resources = json.load(open(resources_path))
    entry = resources[key]
    data = bytearray()
    for chunk in entry["chunks"]:
        part = open(os.path.join(chunk_dir, chunk["hash"]), "rb").read()
        if hashlib.sha256(part).hexdigest() != chunk["hash"]:
            fail("chunk %s does not match its name" % chunk["hash"])
        if len(part) != chunk["offsets"][1] - chunk["offsets"][0] or len(data) != chunk["offsets"][0]:
            fail("chunk %s has the wrong size or place" % chunk["hash"])
        data += part
    if len(data) != entry["size"]:
        fail("the joined %s model has %d bytes, %d expected" % (key, len(data), entry["size"]))
    return bytes(data)


def isnet_to_fp32(model):
    graph = model.graph
    keep_output = graph.output[0].name

    # Initializers and Constant nodes in fp16 become fp32.
    for init in graph.initializer:
        if init.data_type == TensorProto.FLOAT16:
            init.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(init).astype(np.float32), init.name))
    for node in graph.node:
        if node.op_type == "Constant":
            t = node.attribute[0].t
            if t.data_type == TensorProto.FLOAT16:
                node.attribute[0].t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t).astype(np.float32)))

    # Cast nodes go; their consumers read the Cast's input instead.
    rename = {}
    nodes = []
    for node in graph.node:
        if node.op_type == "Cast":
            rename[node.output[0]] = node.input[0]
        else:
            nodes.append(node)

    def resolve(name):
        while name in rename:
            name = rename[name]
        return name

    for node in nodes:
        for i, name in enumerate(node.input):
            node.input[i] = resolve(name)
    final_output = resolve(keep_output)

    del graph.node[:]
    graph.node.extend(nodes)
    del graph.value_info[:]
    del graph.output[:]
    graph.output.append(helper.make_tensor_value_info(final_output, TensorProto.FLOAT, [1, 1, 1024, 1024]))
    if final_output != keep_output:
        graph.node.append(helper.make_node("Identity", [final_output], [keep_output]))
        graph.output[0].name = keep_output

    # Each Resize got its output size from constants computed for 1024 × 1024 input; a scale
    # factor instead keeps the graph valid at any input size divisible by 32.
    inferred = onnx.shape_inference.infer_shapes(model)
    shapes = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
              for v in list(inferred.graph.value_info) + list(inferred.graph.input)}
    producer = {o: n for n in graph.node for o in n.output}
    for node in graph.node:
        if node.op_type != "Resize":
            continue
        src = shapes.get(node.input[0])
        sizes = constant_sizes(node.input[3], producer, graph, shapes)
        if not src or len(src) != 4 or not all(src) or sizes is None:
            fail("cannot work out the scale of resize %s" % node.name)
        scale_name = node.name + "_scales"
        graph.initializer.append(numpy_helper.from_array(
            np.array([1, 1, sizes[0] / src[2], sizes[1] / src[3]], dtype=np.float32), scale_name))
        roi_name = node.name + "_roi"
        graph.initializer.append(numpy_helper.from_array(np.zeros(0, dtype=np.float32), roi_name))
        x = node.input[0]
        del node.input[:]
        node.input.extend([x, roi_name, scale_name])

    prune_dead_nodes(graph)
    model.graph.output[0].type.tensor_type.shape.dim[2].dim_param = "height"
    model.graph.output[0].type.tensor_type.shape.dim[3].dim_param = "width"
    onnx.checker.check_model(model)
    return model


def constant_sizes(name, producer, graph, shapes):
    """The spatial (H, W) output size of a Resize whose sizes are Concat(Shape[0:2], const)."""
    node = producer.get(name)
    if node is None or node.op_type != "Concat":
        return None
    tail = producer.get(node.input[-1])
    if tail is None or tail.op_type != "Constant":
        return None
    values = numpy_helper.to_array(tail.attribute[0].t).tolist()
    return values if len(values) == 2 else None


def prune_dead_nodes(graph):
    needed = {o.name for o in graph.output}
    kept = []
    for node in reversed(list(graph.node)):
        if any(o in needed for o in node.output):
            kept.append(node)
            needed.update(i for i in node.input if i)
    kept.reverse()
    del graph.node[:]
    graph.node.extend(kept)
    used = {i for n in kept for i in n.input}
    inits = [i for i in graph.initializer if i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(inits)


def main(argv):
    if len(argv) == 4 and argv[1] == "tfjs":
        model = TfjsConverter(argv[2]).convert()
        onnx.save(model, argv[3])
    elif len(argv) == 4 and argv[1] == "rvm":
        onnx.save(RvmConverter(argv[2]).convert(), argv[3])
    elif len(argv) == 5 and argv[1] == "isnet":
        data = join_chunks(argv[2], argv[3], "/models/medium")
        model = onnx.load_from_string(data)
        onnx.save(isnet_to_fp32(model), argv[4])
    else:
        fail("usage: convert.py tfjs GRAPH.json OUT.onnx | convert.py rvm GRAPH.json OUT.onnx | "
             "convert.py isnet CHUNKS_DIR resources.json OUT.onnx")


if __name__ == "__main__":
    main(sys.argv)
