#!/usr/bin/python3
"""Turns the downloaded model files into ONNX graphs that OpenCV 4.6's DNN module reads.

  convert.py tfjs GRAPH.json OUT.onnx      TensorFlow.js graph model (weights beside it) to ONNX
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

def load_tfjs_weights(graph_path, manifest):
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
                stored = {"float32": np.float32, "int32": np.int32}[entry["dtype"]]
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
    elif len(argv) == 5 and argv[1] == "isnet":
        data = join_chunks(argv[2], argv[3], "/models/medium")
        model = onnx.load_from_string(data)
        onnx.save(isnet_to_fp32(model), argv[4])
    else:
        fail("usage: convert.py tfjs GRAPH.json OUT.onnx | convert.py isnet CHUNKS_DIR resources.json OUT.onnx")


if __name__ == "__main__":
    main(sys.argv)
